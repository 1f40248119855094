// Calls to the appliance's web API, and what its answer codes mean.

export const API = 'QUOR.Core.Network';
const ENTRY = 'webapi/entry.cgi';
const TOKEN_KEY = 'quor-webapi-token';

/** The access token of this browser tab, or ''. */
export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

/** Thrown when the appliance wants a token this tab does not have. */
export class NeedToken extends Error {
  constructor(hadToken) {
    super('access token needed');
    this.hadToken = hadToken;
  }
}

/**
 * Calls one method of the network API with JSON parameters. Resolves to the
 * envelope ({success, data, error}); a network failure or an answer that is
 * not an envelope becomes an envelope with code 0. Rejects with NeedToken on
 * a 401.
 */
export async function call(method, params = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const current = token();
  if (current) headers.Authorization = 'Bearer ' + current;
  let response;
  try {
    response = await fetch(ENTRY, {
      method: 'POST',
      headers,
      body: JSON.stringify({ api: API, version: 1, method, params }),
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (e) {
    return failure(0, 'The appliance could not be reached.');
  }
  if (response.status === 401) throw new NeedToken(Boolean(current));
  try {
    const answer = await response.json();
    if (answer && typeof answer === 'object' && 'success' in answer) return answer;
  } catch (e) {
    // Not JSON: an answer of the HTTP layer itself.
  }
  return failure(0, `The appliance answered HTTP ${response.status}.`);
}

function failure(code, text) {
  return { success: false, error: { code, errors: [{ code, data: text }] } };
}

// One plain sentence for every code an answer may carry: the host's below
// 4000, the network module's from 4300.
export const MESSAGES = {
  100: 'The web server of the appliance failed unexpectedly.',
  101: 'The appliance could not read the request.',
  102: 'The appliance does not offer network settings.',
  103: 'The appliance does not know this action.',
  104: 'The appliance does not offer this version of the network settings.',
  105: 'The appliance did not answer the request.',
  106: 'A value had the wrong type.',
  107: 'The request was too large.',
  108: 'The appliance does not accept this kind of request.',
  109: 'The address was not found.',
  119: 'The access token is missing or wrong.',
  120: 'The appliance is busy with other requests; try again in a moment.',
  130: 'The request was refused because it came from another web site.',
  131: 'The request was refused because it used a name the appliance does not answer to.',
  4300: 'A step on the appliance failed; some settings may not have been applied.',
  4301: 'The appliance ran out of memory.',
  4302: 'A value is not valid.',
  4304: 'The name server did not answer.',
  4305: 'No public host answered.',
};

/** A plain sentence for an error of an envelope. */
export function describe(error) {
  if (error.code === 0 && typeof error.data === 'string') return error.data;
  return MESSAGES[error.code] || 'The appliance reported an error.';
}

/** Every error of an envelope, in order: [{code, text}]. */
export function errorsOf(answer) {
  const list = answer.error && Array.isArray(answer.error.errors) ? answer.error.errors : [];
  const errors = list.length ? list : answer.error ? [answer.error] : [];
  return errors.map((e) => ({ code: e.code, text: describe(e) }));
}

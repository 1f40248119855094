// Calls to the appliance's web API, and what its answer codes mean.

export const API = 'QUOR.Core.Network';
const ENTRY = 'webapi/entry.cgi';
const SESSION = 'webapi/session';
const TOKEN_KEY = 'quor-webapi-token';
// The fingerprint of the certificate this browser last used the appliance
// with; it outlives the tab, so that a change between visits shows.
const CERTIFICATE_KEY = 'quor-webapi-certificate';
let changedFingerprint = '';

/** The certificate's SHA-256 fingerprint when it is not the one of this browser's last use, or ''. */
export function changedCertificate() {
  return changedFingerprint;
}

// Kept once an answer was served, so that a changed certificate is told of
// until the administrator has signed in with it.
function noteCertificate(response) {
  const fingerprint = response.headers.get('Quor-Certificate-Sha256');
  if (!fingerprint) return;
  const known = localStorage.getItem(CERTIFICATE_KEY);
  if (known && known !== fingerprint) changedFingerprint = fingerprint;
  if (response.ok) localStorage.setItem(CERTIFICATE_KEY, fingerprint);
}

/** The access token of this browser tab, or ''. */
export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

/** Thrown when the appliance wants a sign-in: no token or session, or one it no longer takes. */
export class NeedToken extends Error {
  constructor(hadToken) {
    super('sign-in needed');
    this.hadToken = hadToken;
  }
}

/**
 * Asks the session path: who this tab is (GET), a sign-in with an account
 * and password (POST), a sign-out (DELETE). Resolves to [HTTP status,
 * envelope]; a network failure is status 0.
 */
export async function session(method, body) {
  const headers = {};
  const current = token();
  if (current && method === 'GET') headers.Authorization = 'Bearer ' + current;
  if (body) headers['Content-Type'] = 'application/json';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), LIMITS_S.get * 1000);
  try {
    const response = await fetch(SESSION, {
      method, headers, body: body ? JSON.stringify(body) : undefined, cache: 'no-store',
      credentials: 'same-origin', signal: abort.signal,
    });
    noteCertificate(response);
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      // an answer of the HTTP layer itself
    }
    return [response.status, answer && typeof answer === 'object' ? answer : failure(`HTTP ${response.status}`)];
  } catch (e) {
    return [0, failure('The appliance could not be reached.', 'unreachable')];
  } finally {
    clearTimeout(timer);
  }
}

// How long each method may take before the page stops waiting: a test
// pings four hosts one after the other, each with its own wait.
export const LIMITS_S = { get: 15, set: 45, test_internet: 90 };

/**
 * Calls one method of the network API with JSON parameters. Resolves to the
 * envelope ({success, data, error}); a network failure, an answer that is
 * not an envelope, or no answer within the method's limit becomes an
 * envelope with code 0 (`unanswered` set when nothing came back). Rejects
 * with NeedToken on a 401.
 */
export async function call(method, params = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const current = token();
  if (current) headers.Authorization = 'Bearer ' + current;
  const limit = LIMITS_S[method] || LIMITS_S.get;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limit * 1000);
  try {
    let response;
    try {
      response = await fetch(ENTRY, {
        method: 'POST',
        headers,
        body: JSON.stringify({ api: API, version: 1, method, params }),
        cache: 'no-store',
        credentials: 'same-origin',
        signal: abort.signal,
      });
    } catch (e) {
      return abort.signal.aborted ? failure(`The appliance did not answer within ${limit} s.`, 'timeout')
        : failure('The appliance could not be reached.', 'unreachable');
    }
    noteCertificate(response);
    if (response.status === 401) throw new NeedToken(Boolean(current));
    try {
      const answer = await response.json();
      if (answer && typeof answer === 'object' && 'success' in answer) return answer;
    } catch (e) {
      if (abort.signal.aborted) return failure(`The appliance did not answer within ${limit} s.`, 'timeout');
      // Not JSON: an answer of the HTTP layer itself.
    }
    return failure(`The appliance answered HTTP ${response.status}.`);
  } finally {
    clearTimeout(timer);
  }
}

function failure(text, unanswered) {
  const answer = { success: false, error: { code: 0, errors: [{ code: 0, data: text }] } };
  if (unanswered) answer.unanswered = unanswered;
  return answer;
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
  119: 'The sign-in is missing, has ended, or was not accepted.',
  120: 'The appliance is busy with other requests; try again in a moment.',
  121: 'Too many wrong passwords or access tokens were tried; wait a minute, then sign in again.',
  122: 'This account may not use the appliance\'s local socket.',
  123: 'You are signed in as a viewer: you may see the settings and test the connection, but not change them.',
  130: 'The request was refused because it came from another web site.',
  131: 'The request was refused because it used a name the appliance does not answer to.',
  4300: 'A step on the appliance failed.',
  4301: 'The appliance ran out of memory.',
  4302: 'A value is not valid.',
  4304: 'The name server did not answer.',
  4305: 'No public host answered.',
};

// Where a code means another thing when the settings are only read.
const READING = {
  4300: 'A step on the appliance failed while reading the settings.',
};

/** A plain sentence for an error of an envelope answering `method`. */
export function describe(error, method) {
  if (error.code === 0 && typeof error.data === 'string') return error.data;
  if (method === 'get' && READING[error.code]) return READING[error.code];
  return MESSAGES[error.code] || 'The appliance reported an error.';
}

/** Every error of an envelope answering `method`, in order: [{code, text}]. */
export function errorsOf(answer, method) {
  const list = answer.error && Array.isArray(answer.error.errors) ? answer.error.errors : [];
  const errors = list.length ? list : answer.error ? [answer.error] : [];
  return errors.map((e) => ({ code: e.code, text: describe(e, method) }));
}

/** An error as the page lists it: its sentence and its code. */
export function sentence(error) {
  return error.code ? `${error.text} (code ${error.code})` : error.text;
}

// The appliance's network settings page: shows what "get" answers, sends
// only what changed to "set", says what is in force afterwards, and tests
// the internet connection.
import {
  call, changedCertificate, errorsOf, LIMITS_S, MESSAGES, NeedToken, sentence, session, setToken, token,
} from './api.js';
import {
  changes, editable, hostNameProblem, KEYS, LABELS, merged, outcome, rebase, serverProblem, spoken, suspects,
} from './rules.js';

const $ = (id) => document.getElementById(id);

const form = $('settings');
const fields = {
  server_name: $('server_name'),
  dns_auto: $('dns_auto'),
  dns_manual: $('dns_manual'),
  dns_primary: $('dns_primary'),
  dns_secondary: $('dns_secondary'),
  arp_ignore: $('arp_ignore'),
  multi_gateway: $('multi_gateway'),
};
// Where each setting's note goes: the mode's beside its radio group.
const note = (key) => (key === 'dns_manual' ? 'dns_mode' : key);

let lastData = {};   // the last "get" answer's data
let shown = null;    // its editable values: what the appliance had then
let member = false;  // the appliance is in a Windows domain
let busy = false;
let pending = null;  // the last "set" that got no answer, for Retry and Reload
let caller = null;   // who this tab is, as the session path says
let readOnly = false; // signed in as a viewer, or with a read-only token

function showFieldError(name, message) {
  const input = fields[name] || $(name);
  const box = $(`${name}-error`);
  box.textContent = message;
  box.hidden = !message;
  if (message) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function text(id, value) {
  $(id).textContent = value === undefined || value === null || value === '' ? 'None' : String(value);
}

const TYPES = { ethernet: 'Ethernet', pppoe: 'PPPoE', wireless: 'Wireless', bond: 'Bond', bridge: 'Bridge' };
const STATUSES = { connected: 'Connected', disconnected: 'Not connected' };

function formValues() {
  const values = {};
  for (const key of KEYS) {
    const input = fields[key];
    values[key] = input.type === 'checkbox' || input.type === 'radio' ? input.checked : input.value;
  }
  return values;
}

function setFormValues(values) {
  fields.server_name.value = values.server_name;
  fields.dns_auto.checked = !values.dns_manual;
  fields.dns_manual.checked = values.dns_manual;
  fields.dns_primary.value = values.dns_primary;
  fields.dns_secondary.value = values.dns_secondary;
  fields.arp_ignore.checked = values.arp_ignore;
  fields.multi_gateway.checked = values.multi_gateway;
  showMode();
}

/** Shows a "get" answer; the form takes `values` (default: the answer's own). */
function fill(data, values) {
  lastData = data;
  shown = editable(data);
  member = data.enable_windomain === true;
  setFormValues(values || shown);
  for (const key of KEYS) showFieldError(note(key), '');
  markCurrent();

  showServersInUse();

  const info = gatewayInfo();
  text('gateway', data.gateway);
  text('v6gateway', data.v6gateway);
  text('if-name', info.ifname);
  text('if-type', TYPES[info.type] || info.type);
  text('if-dhcp', info.use_dhcp === true ? 'DHCP' : info.use_dhcp === false ? 'Static address' : '');
  text('if-ip', info.ip);
  text('if-mask', info.mask);
  showStatus();

  $('domain-state').textContent = member
    ? 'This appliance is a member of a Windows domain. Renaming it makes it leave the domain.'
    : 'This appliance is not a member of a Windows domain.';
  $('appliance-name').textContent = shown.server_name ? `Settings of ${shown.server_name}` : '';
  document.title = shown.server_name ? `Network settings – ${shown.server_name}` : 'Network settings';
  refresh();
}

/** The name servers in force, each with where it came from. */
function showServersInUse() {
  const servers = [shown.dns_primary, shown.dns_secondary].filter((s) => s !== '');
  const span = (className, words) => Object.assign(document.createElement('span'), { className, textContent: words });
  const items = servers.map((server) => {
    const item = document.createElement('li');
    item.append(span('address', server), ' ', span('source', shown.dns_manual ? 'set by hand' : 'from DHCP'));
    return item;
  });
  $('dns-current').replaceChildren(...(items.length ? items : [Object.assign(document.createElement('li'),
                                                                                { textContent: 'None' })]));
}

function gatewayInfo() {
  return lastData.gateway_info && typeof lastData.gateway_info === 'object' ? lastData.gateway_info : {};
}

let readAt = null;   // when the values shown were read
let stale = false;   // a call failed since: they may no longer hold

function showStatus() {
  const status = gatewayInfo().status;
  const words = STATUSES[status] || status;
  text('if-status', stale && words ? `${words} (last known)` : words);
}

function markCurrent() {
  readAt = new Date();
  stale = false;
  $('stale').hidden = true;
}

/** After a call without answer or a failed read: what the page shows may be out of date. */
function markStale() {
  if (!shown) return;
  stale = true;
  const time = readAt ? readAt.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }) : '';
  $('stale').textContent = `Not current: these values were read at ${time}; the appliance could not be read since.`;
  $('stale').hidden = false;
  showStatus();
}

function showMode() {
  const manual = fields.dns_manual.checked;
  $('dns-manual-view').hidden = !manual;
  $('dns-auto-view').hidden = manual;
}

/** The control that holds a setting, as the form stands. */
function control(key) {
  if (key === 'dns_manual' || !fields.dns_manual.checked && (key === 'dns_primary' || key === 'dns_secondary'))
    return fields.dns_manual.checked ? fields.dns_manual : fields.dns_auto;
  return fields[key];
}

function wanted() {
  return shown ? changes(shown, formValues()) : {};
}

function refresh() {
  const changed = Object.keys(wanted()).length > 0;
  $('apply').disabled = busy || readOnly || !changed;
  $('revert').disabled = busy || readOnly || !changed;
}

/** Checks what is about to be sent; shows every problem beside its field. */
function validate(sending) {
  const own = { ip: gatewayInfo().ip, mask: gatewayInfo().mask };
  const problems = {
    server_name: 'server_name' in sending ? hostNameProblem(sending.server_name) : '',
    dns_primary: '',
    dns_secondary: '',
  };
  if (fields.dns_manual.checked && ('dns_manual' in sending || 'dns_primary' in sending || 'dns_secondary' in sending)) {
    problems.dns_primary = serverProblem(fields.dns_primary.value.trim(), true, own);
    problems.dns_secondary = serverProblem(fields.dns_secondary.value.trim(), false, own);
  }
  for (const [name, problem] of Object.entries(problems)) showFieldError(name, problem);
  const first = Object.keys(problems).find((name) => problems[name]);
  if (first) fields[first].focus();
  return !first;
}

function listItems(list, lines) {
  list.replaceChildren();
  for (const line of lines) {
    const item = document.createElement('li');
    item.textContent = line;
    list.append(item);
  }
  list.hidden = lines.length === 0;
}

/** The alert box: a title, what is in force per setting, and the errors. */
function showErrors(title, answer, { report = [], retry = null, method = 'set' } = {}) {
  $('errors-title').textContent = title;
  listItems($('report-list'), report);
  const errors = answer ? merged(errorsOf(answer, method)).map(sentence) : [];
  listItems($('errors-list'), errors);
  $('errors-reported').hidden = !(report.length && errors.length);
  $('errors-retry').hidden = !retry;
  $('errors-retry').onclick = retry;
  $('errors').hidden = false;
}

function hideErrors() {
  $('errors').hidden = true;
}

function showCertificateChange() {
  const fingerprint = changedCertificate();
  if (!fingerprint) return;
  $('certificate-changed').textContent =
    "The appliance's certificate has changed since this browser last used this page. Its SHA-256 " +
    `fingerprint is now ${fingerprint}. Unless it was renewed on purpose, compare it with what ` +
    "'quor-webapi fingerprint' shows on the appliance before you sign in or change anything.";
  $('certificate-changed').hidden = false;
}

/** Shows the sign-in: with an account where the appliance takes one, else the token. */
function askToken(why, { withToken = !(caller && caller.password_sign_in) } = {}) {
  showCertificateChange();
  setToken('');
  showWho(null);
  $('sign-in-why').textContent = why;
  for (const id of ['token', 'account', 'password']) showFieldError(id, '');
  $('loading').hidden = true;
  $('sign-in').hidden = false;
  $('account-form').hidden = withToken;
  $('sign-in-form').hidden = !withToken;
  $('use-account-line').hidden = !(caller && caller.password_sign_in);
  $('token').value = '';
  $('password').value = '';
  (withToken ? $('token') : $('account').value ? $('password') : $('account')).focus();
}

function refused(e) {
  const ended = caller && caller.via === 'session';
  askToken(ended ? 'Your session has ended. Sign in again; what you typed on this page is kept.'
    : e.hadToken ? 'The access token was not accepted. Enter it again.'
      : caller && caller.password_sign_in ? 'This appliance asks you to sign in.'
        : 'This appliance asks for its access token.');
}

/** Says who is signed in, with what role, and what that allows; null: nobody. */
function showWho(signedIn) {
  caller = signedIn ? { ...signedIn } : caller && { password_sign_in: caller.password_sign_in };
  const shown = signedIn && signedIn.via !== 'open';
  const role = signedIn && signedIn.role === 'viewer' ? 'viewer' : 'administrator';
  $('who').textContent = !shown ? '' : signedIn.via === 'session' ? `Signed in as ${signedIn.account} (${role})`
    : `Signed in with the access token ${signedIn.token} (${role})`;
  $('who').hidden = !shown;
  $('sign-out').hidden = !shown;
  readOnly = Boolean(signedIn) && signedIn.role === 'viewer';
  $('read-only').hidden = !readOnly;
  for (const set of form.querySelectorAll('fieldset')) set.disabled = busy || readOnly;
  refresh();
}

/** Who this tab is; false when it is nobody (the sign-in is then showing). */
async function whoAmI() {
  const [status, answer] = await session('GET');
  const data = answer && answer.data;
  if (status === 401) {  // a token it does not take
    refused(new NeedToken(Boolean(token())));
    return false;
  }
  if (status !== 200 || !data) return true;  // no session path: the read that follows tells
  if (!data.signed_in) {
    caller = { password_sign_in: data.password_sign_in };
    if (token()) refused(new NeedToken(true));
    else askToken(data.password_sign_in ? 'This appliance asks you to sign in.'
      : 'This appliance asks for its access token.');
    return false;
  }
  showWho(data);
  return true;
}

/** Counts the seconds of a call in `status` while `work` runs. */
async function counting(status, label, work) {
  const start = Date.now();
  const tick = () => {
    status.textContent = `${label}… ${Math.floor((Date.now() - start) / 1000)} s`;
  };
  tick();
  const timer = setInterval(tick, 1000);
  try {
    return await work();
  } finally {
    clearInterval(timer);
  }
}

/** "get", or null after a 401 (the sign-in is then showing). */
async function read() {
  try {
    return await call('get');
  } catch (e) {
    if (e instanceof NeedToken) {
      refused(e);
      return null;
    }
    throw e;
  }
}

async function load() {
  hideErrors();
  $('loading').hidden = false;
  const answer = await counting($('loading'), "Reading the appliance's settings",
                                async () => (await whoAmI()) ? read() : null);
  showCertificateChange();
  $('loading').hidden = true;
  if (!answer) return;
  if (answer.data && typeof answer.data === 'object') {
    fill(answer.data);
    form.hidden = false;
    $('internet').hidden = false;
  }
  if (answer.success) return;
  showErrors(answer.data ? 'The settings were read, but the appliance reported:' : 'The settings could not be read:',
             answer, { method: 'get', retry: answer.data ? null : () => load().catch(() => {}) });
}

function confirmRename() {
  const dialog = $('confirm-rename');
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'rename'), { once: true });
    dialog.showModal();
  });
}

function setBusy(on) {
  busy = on;
  form.setAttribute('aria-busy', String(on));
  for (const set of form.querySelectorAll('fieldset')) set.disabled = on || readOnly;
  $('apply').textContent = on ? 'Applying…' : 'Apply';
  for (const id of ['reload', 'retry']) $(id).disabled = on;
  refresh();
}

function showPending(on) {
  $('reload').hidden = !on;
  $('retry').hidden = !on;
}

/** Ends a call: the status message says how, and holds the focus. */
function finish(message, focus) {
  setBusy(false);
  $('apply-status').textContent = message;
  (focus || $('apply-status')).focus();
}

/**
 * Says, per setting sent, what is in force by `fresh` ("get" read again
 * after the change, here unless given); the form keeps what did not take
 * effect, for another try. `answer` is set's, null when none came.
 */
async function report(sent, answer, fresh) {
  if (!fresh) fresh = await counting($('apply-status'), 'Reading the settings again', read);
  if (!fresh) return setBusy(false);
  if (!fresh.success || !fresh.data) {
    markStale();
    showErrors('The change was sent, but the settings could not be read again, so what is in force is not known:',
               fresh, { method: 'get' });
    return finish('Not known whether the changes were made.');
  }
  const { values } = rebase(shown, editable(fresh.data), formValues());
  fill(fresh.data, values);
  const results = outcome(sent, shown);
  const missed = results.filter((r) => !r.done);
  const mayBeRefused = answer && errorsOf(answer).some((e) => e.code === 4302) ? suspects(sent) : [];
  for (const { key } of missed)
    showFieldError(note(key), mayBeRefused.includes(key)
      ? `The appliance may have refused this value; on the appliance it is still ${spoken(key, shown[key])}.`
      : `Not changed: on the appliance it is still ${spoken(key, shown[key])}.`);
  const firstMissed = missed.length ? control(missed[0].key) : null;
  if (!missed.length && (!answer || answer.success)) {
    hideErrors();
    const left = answer && answer.data && answer.data.hostname_changed_and_join_domain === true;
    return finish(left ? 'Saved. The appliance has left its Windows domain and joined the workgroup "WORKGROUP".'
      : 'Saved.');
  }
  const lines = results.map((r) => r.line);
  if (!missed.length) {
    showErrors('The changes are in force, but the appliance reported:', answer, { report: lines });
    return finish('Saved, with errors.');
  }
  showErrors(missed.length === results.length ? 'Nothing was changed.' : 'Some changes were not made.',
             answer && !answer.success ? answer : null, { report: lines });
  return finish(missed.length === results.length ? 'Nothing was changed.' : 'Some changes were not made.',
                firstMissed);
}

async function send(sending) {
  hideErrors();
  showPending(false);
  setBusy(true);
  let answer;
  try {
    answer = await counting($('apply-status'), 'Applying the changes', () => call('set', sending));
  } catch (e) {
    setBusy(false);
    $('apply-status').textContent = '';
    if (e instanceof NeedToken) refused(e);
    return;
  }
  if (answer.unanswered) {
    pending = sending;
    markStale();
    showPending(true);
    return finish(answer.unanswered === 'timeout'
      ? `The appliance did not answer within ${LIMITS_S.set} s: the change may or may not have been made. ` +
        'Reload settings shows what is in force; Retry sends the change again.'
      : 'The appliance could not be reached: the change may or may not have been made. ' +
        'Reload settings shows what is in force; Retry sends the change again.');
  }
  pending = null;
  await report(sending, answer);
}

async function apply(event) {
  event.preventDefault();
  if (busy) return;
  const sending = wanted();
  if (!Object.keys(sending).length || !validate(sending)) return;
  if ('server_name' in sending && member && !(await confirmRename())) return;
  setBusy(true);
  if (await changedMeanwhile()) return;
  await send(sending);
}

/**
 * Reads the appliance right before a change is sent (a read again in flight
 * gives way to it, being busy). True when Apply stops there: the read failed,
 * or the appliance changed since the page read it, which the form then shows
 * with the edits kept; a change that got no answer is reported first.
 */
async function changedMeanwhile() {
  const fresh = await counting($('apply-status'), 'Reading the settings', read);
  if (!fresh) {
    setBusy(false);
    return true;
  }
  if (!fresh.success || !fresh.data) {
    markStale();
    showErrors('Nothing was sent: the settings could not be read first, so what is in force is not known:', fresh,
               { method: 'get' });
    finish('Nothing was sent.');
    return true;
  }
  if (pending) {
    const sent = pending;
    pending = null;
    showPending(false);
    await report(sent, null, fresh);
    return true;
  }
  const { changes } = take(fresh.data);
  if (!changes.length) return false;
  finish(`Nothing was sent, as the appliance was changed since this page read it: ${changes.join('; ')}. ` +
         (Object.keys(wanted()).length ? 'Your edits are kept: check them, then press Apply again.'
           : 'Nothing is left to send.'));
  return true;
}

/**
 * Shows a fresh read over the form in use (edits kept, see rebase): what
 * changed since the last read, in words, and which of the settings changed
 * keep an edit of their own.
 */
function take(data) {
  const wasMember = member;
  const { values, elsewhere } = rebase(shown, editable(data), formValues());
  fill(data, values);
  const changes = elsewhere.map((key) => `${LABELS[key]} is now ${spoken(key, shown[key])}`);
  if (member !== wasMember)
    changes.push(`the appliance is ${member ? 'now' : 'no longer'} a member of a Windows domain`);
  return { changes, kept: elsewhere.filter((key) => values[key] !== shown[key]) };
}

let rereading = null; // the read again in flight

/** Reads the appliance again over a form in use; says what changed elsewhere. */
function reread(options) {
  if (busy || !shown || form.hidden || !$('sign-in').hidden || $('confirm-rename').open)
    return rereading || Promise.resolve();
  if (!rereading) rereading = rereadNow(options).finally(() => { rereading = null; });
  return rereading;
}

async function rereadNow({ counted = false } = {}) {
  const answer = counted ? await counting($('apply-status'), 'Reading the settings', read) : await read();
  if (counted) $('apply-status').textContent = '';
  if (busy) return;
  if (!answer) return;
  if (!answer.success || !answer.data) {
    markStale();
    return showErrors('The settings could not be read again:', answer, { method: 'get' });
  }
  if (pending) {
    const sent = pending;
    pending = null;
    showPending(false);
    setBusy(true);
    return report(sent, null, answer);
  }
  hideErrors();
  const { changes, kept } = take(answer.data);
  if (changes.length) {
    $('apply-status').textContent = `Changed on the appliance since this page read it: ${changes.join('; ')}.` +
      (kept.length ? ` Your edits of ${kept.map((key) => LABELS[key]).join(', ')} are kept; Apply sends them.` : '');
  }
}

async function testInternet() {
  const button = $('test-internet');
  const status = $('internet-status');
  const focused = document.activeElement === button;
  button.disabled = true;
  delete status.dataset.result;
  status.setAttribute('aria-busy', 'true');
  const testing = counting(status, 'Testing', () => call('test_internet'));
  // The button is disabled while the test runs: the focus waits on the
  // outcome instead of falling to the page.
  if (focused) status.focus();
  let answer;
  try {
    answer = await testing;
  } catch (e) {
    answer = null;
    if (e instanceof NeedToken) refused(e);
  } finally {
    status.removeAttribute('aria-busy');
    button.disabled = false;
  }
  if (!answer) {
    status.textContent = '';
    return;
  }
  if (answer.unanswered) markStale();
  status.textContent = answer.success ? 'Connected'
    : merged(errorsOf(answer)).map((e) => [sentence(e), nextStep(e.code)].filter(Boolean).join(' ')).join(' ');
  status.dataset.result = answer.success ? 'ok' : 'failed';
}

/** What an administrator does next after a failed internet test, or ''. */
function nextStep(code) {
  if (code === 4304)
    return shown && shown.dns_manual
      ? 'Check the name servers above: enter a name server of your network, or switch to Automatic (DHCP).'
      : "The name servers above came from DHCP: check the one your network's DHCP server hands out, " +
        'or switch to Manual and enter a name server of your network.';
  if (code === 4305)
    return 'The name server answers, so the network works: check that the router behind the gateway is connected ' +
      'to the internet.';
  return '';
}

form.addEventListener('input', (event) => {
  if (event.target === fields.server_name)
    showFieldError('server_name', hostNameProblem(fields.server_name.value.trim()));
  if (event.target === fields.dns_auto || event.target === fields.dns_manual) showMode();
  $('apply-status').textContent = '';
  refresh();
});
form.addEventListener('change', refresh);
form.addEventListener('submit', apply);

// The sticky Apply bar covers the bottom of the window: a field focused
// behind it is scrolled above it. What follows the bar is never behind it.
form.addEventListener('focusin', (event) => {
  const bar = form.querySelector('.actions.sticky');
  if (bar.contains(event.target) || bar.compareDocumentPosition(event.target) & Node.DOCUMENT_POSITION_FOLLOWING) return;
  const hidden = event.target.getBoundingClientRect().bottom - bar.getBoundingClientRect().top;
  if (hidden > 0) window.scrollBy(0, hidden + 8);
});

$('revert').addEventListener('click', () => {
  if (!shown) return;
  const first = Object.keys(wanted())[0];
  fill(lastData);
  $('apply-status').textContent = 'Changes undone.';
  control(first || 'server_name').focus();
});
$('reload').addEventListener('click', () => reread({ counted: true }).catch(() => {}));
$('retry').addEventListener('click', () => {
  if (pending) send(pending).catch(() => {});
});
$('test-internet').addEventListener('click', testInternet);

window.addEventListener('beforeunload', (event) => {
  if (!Object.keys(wanted()).length) return;
  event.preventDefault();
  event.returnValue = '';
});
window.addEventListener('focus', () => reread().catch(() => {}));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') reread().catch(() => {});
});

$('sign-in-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const value = $('token').value.trim();
  if (!value) {
    showFieldError('token', 'Enter the access token.');
    return $('token').focus();
  }
  showFieldError('token', '');
  setToken(value);
  signedIn();
});

/** After a sign-in: over a form in use what was typed stays, else the page reads. */
function signedIn() {
  $('sign-in').hidden = true;
  if (shown && !form.hidden) {
    whoAmI().then(() => {
      $('apply-status').textContent = readOnly ? 'Signed in.' : 'Signed in. Apply sends the changes.';
      fields.server_name.focus();
    }).catch(() => {});
    return;
  }
  load().catch(() => {});
}

$('account-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const account = $('account').value.trim();
  const password = $('password').value;
  showFieldError('account', account ? '' : 'Enter your account name.');
  showFieldError('password', password ? '' : 'Enter your password.');
  if (!account || !password) return (account ? $('password') : $('account')).focus();
  $('account-submit').disabled = true;
  const [status, answer] = await session('POST', { account, password });
  $('account-submit').disabled = false;
  $('password').value = '';
  if (status === 200 && answer.success) {
    showWho(answer.data);
    return signedIn();
  }
  const code = answer && answer.error ? answer.error.code : 0;
  showFieldError('password', status === 401 ? 'The account or the password was not accepted.'
    : MESSAGES[code] || (answer.error && answer.error.errors && answer.error.errors[0].data) ||
      'The appliance did not answer the sign-in.');
  $('password').focus();
});
$('use-token').addEventListener('click', () => askToken($('sign-in-why').textContent, { withToken: true }));
$('use-account').addEventListener('click', () => askToken($('sign-in-why').textContent, { withToken: false }));
$('sign-out').addEventListener('click', async () => {
  const hadToken = Boolean(token());
  if (caller && caller.via === 'session') await session('DELETE');
  form.hidden = true;
  $('internet').hidden = true;
  hideErrors();
  shown = null;
  $('appliance-name').textContent = '';
  document.title = 'Network settings';
  askToken(hadToken || !(caller && caller.password_sign_in) ? 'Signed out. Enter the access token to sign in again.'
    : 'Signed out.', { withToken: hadToken || !(caller && caller.password_sign_in) });
});

load().catch(() => {});

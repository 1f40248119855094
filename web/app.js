// The appliance's network settings page: shows what "get" answers, sends
// only what changed to "set", and tests the internet connection.
import { call, errorsOf, NeedToken, setToken } from './api.js';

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

let lastData = {};   // the last "get" answer's data
let loaded = null;   // its editable values
let member = false;  // the appliance is in a Windows domain
let busy = false;

// The platform's own rule for a host name: one label.
export function hostNameProblem(name) {
  if (name === '') return 'Enter a host name.';
  if (name.length > 63) return 'A host name has at most 63 characters.';
  if (!/^[A-Za-z0-9-]+$/.test(name)) return 'Use only letters (a to z), digits and hyphens.';
  if (name.startsWith('-') || name.endsWith('-')) return 'A host name cannot begin or end with a hyphen.';
  return '';
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

export function isAddress(text) {
  if (IPV4.test(text)) return true;
  if (!text.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(text)) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch (e) {
    return false;
  }
}

function serverProblem(text, required) {
  if (text === '') return required ? 'Enter the address of a name server.' : '';
  return isAddress(text) ? '' : 'Enter an IPv4 address (192.0.2.53) or an IPv6 address (2001:db8::53).';
}

function showFieldError(name, text) {
  const input = fields[name];
  const note = $(`${name}-error`);
  note.textContent = text;
  note.hidden = !text;
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function text(id, value) {
  $(id).textContent = value === undefined || value === null || value === '' ? 'None' : String(value);
}

const TYPES = { ethernet: 'Ethernet', pppoe: 'PPPoE', wireless: 'Wireless', bond: 'Bond', bridge: 'Bridge' };
const STATUSES = { connected: 'Connected', disconnected: 'Not connected' };

function fill(data) {
  lastData = data;
  loaded = {
    server_name: String(data.server_name ?? ''),
    dns_manual: data.dns_manual === true,
    dns_primary: String(data.dns_primary ?? ''),
    dns_secondary: String(data.dns_secondary ?? ''),
    arp_ignore: data.arp_ignore === true,
    multi_gateway: data.multi_gateway === true,
  };
  member = data.enable_windomain === true;

  fields.server_name.value = loaded.server_name;
  fields.dns_auto.checked = !loaded.dns_manual;
  fields.dns_manual.checked = loaded.dns_manual;
  fields.dns_primary.value = loaded.dns_primary;
  fields.dns_secondary.value = loaded.dns_secondary;
  fields.arp_ignore.checked = loaded.arp_ignore;
  fields.multi_gateway.checked = loaded.multi_gateway;
  for (const name of ['server_name', 'dns_primary', 'dns_secondary']) showFieldError(name, '');

  const current = $('dns-current');
  current.replaceChildren();
  const servers = [loaded.dns_primary, loaded.dns_secondary].filter((s) => s !== '');
  for (const server of servers.length ? servers : ['None']) {
    const item = document.createElement('li');
    item.textContent = server;
    current.append(item);
  }

  const info = data.gateway_info && typeof data.gateway_info === 'object' ? data.gateway_info : {};
  text('gateway', data.gateway);
  text('v6gateway', data.v6gateway);
  text('if-name', info.ifname);
  text('if-type', TYPES[info.type] || info.type);
  text('if-status', STATUSES[info.status] || info.status);
  text('if-dhcp', info.use_dhcp === true ? 'DHCP' : info.use_dhcp === false ? 'Static address' : '');
  text('if-ip', info.ip);
  text('if-mask', info.mask);

  $('domain-state').textContent = member
    ? 'This appliance is a member of a Windows domain. Renaming it makes it leave the domain.'
    : 'This appliance is not a member of a Windows domain.';
  $('appliance-name').textContent = loaded.server_name ? `Settings of ${loaded.server_name}` : '';
  showMode();
  refresh();
}

function showMode() {
  const manual = fields.dns_manual.checked;
  $('dns-manual-view').hidden = !manual;
  $('dns-auto-view').hidden = manual;
}

/** The fields whose value differs from what "get" answered, as "set" takes them. */
function changes() {
  if (!loaded) return {};
  const out = {};
  const name = fields.server_name.value.trim();
  if (name !== loaded.server_name) out.server_name = name;
  const manual = fields.dns_manual.checked;
  if (manual !== loaded.dns_manual) out.dns_manual = manual;
  if (manual) {
    const primary = fields.dns_primary.value.trim();
    const secondary = fields.dns_secondary.value.trim();
    if (primary !== loaded.dns_primary) out.dns_primary = primary;
    if (secondary !== loaded.dns_secondary) out.dns_secondary = secondary;
  }
  for (const key of ['arp_ignore', 'multi_gateway'])
    if (fields[key].checked !== loaded[key]) out[key] = fields[key].checked;
  return out;
}

function refresh() {
  const changed = Object.keys(changes()).length > 0;
  $('apply').disabled = busy || !changed;
  $('revert').disabled = busy || !changed;
}

/** Checks what is about to be sent; shows every problem beside its field. */
function validate(wanted) {
  const problems = {
    server_name: 'server_name' in wanted ? hostNameProblem(wanted.server_name) : '',
    dns_primary: '',
    dns_secondary: '',
  };
  if (fields.dns_manual.checked && ('dns_manual' in wanted || 'dns_primary' in wanted || 'dns_secondary' in wanted)) {
    problems.dns_primary = serverProblem(fields.dns_primary.value.trim(), true);
    problems.dns_secondary = serverProblem(fields.dns_secondary.value.trim(), false);
  }
  for (const [name, problem] of Object.entries(problems)) showFieldError(name, problem);
  const first = Object.keys(problems).find((name) => problems[name]);
  if (first) fields[first].focus();
  return !first;
}

function showErrors(title, answer) {
  const box = $('errors');
  $('errors-title').textContent = title;
  const list = $('errors-list');
  list.replaceChildren();
  for (const error of errorsOf(answer)) {
    const item = document.createElement('li');
    item.textContent = error.code ? `${error.text} (code ${error.code})` : error.text;
    list.append(item);
  }
  box.hidden = false;
}

function hideErrors() {
  $('errors').hidden = true;
}

function askToken(hadToken) {
  setToken('');
  $('sign-in-why').textContent = hadToken
    ? 'The access token was not accepted. Enter it again.'
    : 'This appliance asks for its access token.';
  $('loading').hidden = true;
  $('sign-in').hidden = false;
  $('token').value = '';
  $('token').focus();
}

async function load() {
  $('loading').hidden = false;
  let answer;
  try {
    answer = await call('get');
  } catch (e) {
    if (e instanceof NeedToken) return askToken(e.hadToken);
    throw e;
  }
  $('loading').hidden = true;
  if (answer.data && typeof answer.data === 'object') {
    fill(answer.data);
    form.hidden = false;
    $('internet').hidden = false;
  }
  if (answer.success) hideErrors();
  else showErrors(answer.data ? 'The settings were read, but the appliance reported:' :
                  'The settings could not be read:', answer);
}

function confirmRename() {
  const dialog = $('confirm-rename');
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'rename'), { once: true });
    dialog.showModal();
  });
}

function setBusy(on, message) {
  busy = on;
  form.setAttribute('aria-busy', String(on));
  for (const set of form.querySelectorAll('fieldset')) set.disabled = on;
  $('apply').textContent = on ? 'Applying…' : 'Apply';
  $('apply-status').textContent = message;
  refresh();
}

async function apply(event) {
  event.preventDefault();
  if (busy) return;
  const wanted = changes();
  if (!Object.keys(wanted).length || !validate(wanted)) return;
  if ('server_name' in wanted && member && !(await confirmRename())) return;

  hideErrors();
  setBusy(true, 'Applying the changes; this can take a few seconds…');
  let answer;
  try {
    answer = await call('set', wanted);
  } catch (e) {
    setBusy(false, '');
    if (e instanceof NeedToken) askToken(e.hadToken);
    return;
  }
  if (!answer.success) {
    // Data beside the errors: the change ran, but a step of it failed.
    setBusy(false, answer.data ? 'Applied, with errors.' : 'Nothing was changed.');
    showErrors(answer.data ? 'The appliance applied the changes, but reported:' :
               'The appliance did not apply the changes:', answer);
    if (errorsOf(answer).some((e) => e.code === 4302)) {
      const field = ['server_name', 'dns_primary', 'dns_secondary'].find((name) => name in wanted);
      if (field) showFieldError(field, 'The appliance refused this value.');
    }
    $('errors').focus();
    return;
  }
  const left = answer.data && answer.data.hostname_changed_and_join_domain === true;
  try {
    await load();
  } catch (e) {
    if (e instanceof NeedToken) askToken(e.hadToken);
  }
  setBusy(false, left
    ? 'Saved. The appliance has left its Windows domain and joined the workgroup "WORKGROUP".'
    : 'Saved.');
}

async function testInternet() {
  const button = $('test-internet');
  const status = $('internet-status');
  button.disabled = true;
  status.setAttribute('aria-busy', 'true');
  const start = Date.now();
  const tick = () => {
    status.textContent = `Testing… ${Math.floor((Date.now() - start) / 1000)} s`;
  };
  tick();
  const timer = setInterval(tick, 1000);
  let answer;
  try {
    answer = await call('test_internet');
  } catch (e) {
    answer = null;
    if (e instanceof NeedToken) askToken(e.hadToken);
  } finally {
    clearInterval(timer);
    status.removeAttribute('aria-busy');
    button.disabled = false;
  }
  if (!answer) {
    status.textContent = '';
    return;
  }
  status.textContent = answer.success
    ? 'Connected'
    : errorsOf(answer).map((e) => (e.code ? `${e.text} (code ${e.code})` : e.text)).join(' ');
  status.dataset.result = answer.success ? 'ok' : 'failed';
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
$('revert').addEventListener('click', () => {
  if (!loaded) return;
  fill(lastData);
  $('apply-status').textContent = '';
});
$('test-internet').addEventListener('click', testInternet);
$('sign-in-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const value = $('token').value.trim();
  if (!value) return $('token').focus();
  setToken(value);
  $('sign-in').hidden = true;
  // Signed in again over a form in use: what was typed stays.
  if (loaded) {
    $('apply-status').textContent = 'Signed in. Apply sends the changes.';
    fields.server_name.focus();
    return;
  }
  load().catch(() => {});
});

load().catch(() => {});

// The page's pure rules: which values it refuses at their field, and what
// Apply sends. No DOM here, so that node's test runner loads it as it is.

/** The platform's own rule for a host name: one label. '' when valid. */
export function hostNameProblem(name) {
  if (name === '') return 'Enter a host name.';
  if (name.length > 63) return 'A host name has at most 63 characters.';
  if (!/^[A-Za-z0-9-]+$/.test(name)) return 'Use only letters (a to z), digits and hyphens.';
  if (name.startsWith('-') || name.endsWith('-')) return 'A host name cannot begin or end with a hyphen.';
  return '';
}

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`);

function ipv4Bytes(text) {
  return IPV4.test(text) ? text.split('.').map(Number) : null;
}

/** The sixteen bytes of an IPv6 address in any of its written forms, or null. */
function ipv6Bytes(text) {
  if (!text.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(text)) return null;
  try {
    new URL(`http://[${text}]/`);
  } catch (e) {
    return null;
  }
  let head = text;
  let tail = [];
  const dotted = text.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (dotted) {
    const four = ipv4Bytes(dotted[2]);
    tail = [(four[0] << 8) | four[1], (four[2] << 8) | four[3]];
    head = dotted[1].endsWith('::') ? dotted[1] : dotted[1].slice(0, -1);
  }
  const [left, right] = head.includes('::') ? head.split('::') : [head, null];
  const groups = (part) => (part ? part.split(':').map((g) => parseInt(g, 16)) : []);
  const before = groups(left);
  const after = [...groups(right), ...tail];
  const words = right === null ? [...before, ...tail]
    : [...before, ...new Array(8 - before.length - after.length).fill(0), ...after];
  return words.flatMap((w) => [w >> 8, w & 0xff]);
}

export function isAddress(text) {
  return ipv4Bytes(text) !== null || ipv6Bytes(text) !== null;
}

const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

const BROADCAST = 'A broadcast address reaches every machine of the network, not one name server.';

/** The length of a contiguous IPv4 mask's prefix, or -1. */
function prefixLength(mask) {
  const bits = mask.map((b) => b.toString(2).padStart(8, '0')).join('');
  return /^1*0*$/.test(bits) ? bits.replace(/0+$/, '').length : -1;
}

/**
 * Why an IPv4 address of the appliance's own subnet (`ip` and `mask`, either
 * may be null) cannot serve: its first address names the network and its
 * last one is its broadcast address. A /31 or /32 has neither.
 */
function subnetProblem(bytes, ip, mask) {
  const prefix = ip && mask ? prefixLength(mask) : -1;
  if (prefix < 0 || prefix > 30) return '';
  const network = (address) => address.map((b, i) => b & mask[i]);
  if (!same(network(bytes), network(ip))) return '';
  const host = bytes.map((b, i) => b & ~mask[i] & 0xff);
  if (host.every((b) => b === 0))
    return `This is the address of the network ${network(ip).join('.')}/${prefix} itself, not of a machine on it.`;
  if (same(host, mask.map((b) => ~b & 0xff))) return BROADCAST;
  return '';
}

/**
 * Why an address can never serve as a name server, or ''. `own` is the
 * appliance's address and mask as "get" answers them (either may be '').
 */
function unusable(text, own) {
  let bytes = ipv4Bytes(text);
  const six = bytes ? null : ipv6Bytes(text);
  // An IPv4-mapped address reaches the IPv4 one.
  if (six && same(six.slice(0, 12), [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff])) bytes = six.slice(12);
  if (bytes) {
    if (same(bytes, [0, 0, 0, 0])) return 'This address stands for no machine at all.';
    if (same(bytes, [255, 255, 255, 255])) return BROADCAST;
    if (bytes[0] >= 224 && bytes[0] <= 239) return 'A multicast address names a group of machines, not one name server.';
    const ip = ipv4Bytes(own.ip || '');
    if (ip && same(bytes, ip)) return "This is the appliance's own address; a name server is another machine.";
    return subnetProblem(bytes, ip, ipv4Bytes(own.mask || ''));
  }
  if (six.every((b) => b === 0)) return 'This address stands for no machine at all.';
  if (six[0] === 0xff) return 'A multicast address names a group of machines, not one name server.';
  const ownSix = ipv6Bytes(own.ip || '');
  if (ownSix && same(six, ownSix)) return "This is the appliance's own address; a name server is another machine.";
  return '';
}

/** What is wrong with a name server's field, or ''. */
export function serverProblem(text, required, own = {}) {
  if (text === '') return required ? 'Enter the address of a name server.' : '';
  if (!isAddress(text)) return 'Enter an IPv4 address (192.0.2.53) or an IPv6 address (2001:db8::53).';
  return unusable(text, own);
}

/** The settings the page edits, as "set" takes them. */
export const KEYS = ['server_name', 'dns_manual', 'dns_primary', 'dns_secondary', 'arp_ignore', 'multi_gateway'];

/** The editable values of a "get" answer's data. */
export function editable(data) {
  return {
    server_name: String(data.server_name ?? ''),
    dns_manual: data.dns_manual === true,
    dns_primary: String(data.dns_primary ?? ''),
    dns_secondary: String(data.dns_secondary ?? ''),
    arp_ignore: data.arp_ignore === true,
    multi_gateway: data.multi_gateway === true,
  };
}

/**
 * What Apply sends: the form's values that differ from what the appliance
 * has (`current`, from the last read). Name servers count only while manual.
 */
export function changes(current, form) {
  const out = {};
  const value = (key) => (typeof form[key] === 'string' ? form[key].trim() : form[key]);
  for (const key of KEYS) {
    if ((key === 'dns_primary' || key === 'dns_secondary') && !form.dns_manual) continue;
    if (value(key) !== current[key]) out[key] = value(key);
  }
  return out;
}

/**
 * A fresh read over a form in use: a field the user left alone takes the
 * fresh value, an edited one keeps the edit. `elsewhere` lists the settings
 * that changed on the appliance since `shown` was read.
 */
export function rebase(shown, fresh, form) {
  const values = { ...form };
  const elsewhere = KEYS.filter((key) => fresh[key] !== shown[key]);
  for (const key of elsewhere) if (form[key] === shown[key]) values[key] = fresh[key];
  return { values, elsewhere };
}

export const LABELS = {
  server_name: 'Host name',
  dns_manual: 'Name servers',
  dns_primary: 'Primary name server',
  dns_secondary: 'Secondary name server',
  arp_ignore: 'ARP only on the interface that owns the address',
  multi_gateway: 'A gateway on every interface',
};

/** A setting's value in words. */
export function spoken(key, value) {
  if (key === 'dns_manual') return value ? 'manual' : 'automatic';
  if (typeof value === 'boolean') return value ? 'on' : 'off';
  return value === '' ? 'none' : value;
}

/**
 * Per setting sent, whether it is now in force, read again after "set":
 * [{key, done, line}].
 */
export function outcome(sent, now) {
  return Object.keys(sent).map((key) => {
    const done = now[key] === sent[key];
    const line = done ? `${LABELS[key]}: now ${spoken(key, now[key])}.`
      : `${LABELS[key]}: still ${spoken(key, now[key])}, not changed.`;
    return { key, done, line };
  });
}

/** The fields a 4302 of "set" may concern: the module does not say which. */
export function suspects(sent) {
  return ['server_name', 'dns_primary', 'dns_secondary'].filter((key) => key in sent);
}

/** The errors of an answer with each code once, in order. */
export function merged(errors) {
  const seen = new Set();
  return errors.filter((e) => {
    const key = `${e.code}\n${e.text}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

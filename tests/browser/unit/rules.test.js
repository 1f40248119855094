// The page's pure rules under node's test runner: the host-name rule
// against the tree's one table of cases, the name-server rule, what Apply
// sends and reports, and a sentence for every code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

// One of the page's own modules, loaded as the browser loads it: web/ is no
// Node package, so its files are not taken for ES modules by path.
function pageModule(name) {
  const source = fs.readFileSync(new URL(`../../../web/${name}`, import.meta.url), 'utf8');
  return import('data:text/javascript,' + encodeURIComponent(source));
}

const rules = await pageModule('rules.js');
const api = await pageModule('api.js');

test('host names: the page says what the table says', () => {
  const cases = JSON.parse(fs.readFileSync(new URL('../../hostname_cases.json', import.meta.url), 'utf8'));
  assert.ok(cases.some((c) => c.valid) && cases.some((c) => !c.valid));
  for (const { name, valid, page } of cases)
    assert.equal(rules.hostNameProblem(name), valid ? '' : page, JSON.stringify(name));
});

test('name servers: addresses that can never serve are refused, and say why', () => {
  const own = { ip: '192.0.2.10', mask: '255.255.255.0' };
  const NONE = 'stands for no machine';
  const BROADCAST = 'A broadcast address';
  const MULTICAST = 'A multicast address';
  const OWN = "the appliance's own address";
  const NETWORK = 'the address of the network 192.0.2.0/24 itself';
  const NOT = 'Enter an IPv4 address';
  const says = (text, mine, why) => {
    const problem = rules.serverProblem(text, true, mine);
    if (why) assert.ok(problem.includes(why), `${text} (${JSON.stringify(mine)}): ${problem}`);
    else assert.equal(problem, '', `${text} (${JSON.stringify(mine)})`);
  };
  for (const [text, why] of [
    ['192.0.2.53', ''], ['198.51.100.1', ''], ['2001:db8::53', ''], ['2001:DB8::53', ''], ['192.0.2.1', ''],
    ['192.0.2.254', ''], ['223.255.255.255', ''], ['240.0.0.1', ''], ['::1', ''], ['fe80::1', ''],
    ['::ffff:192.0.2.53', ''], ['1:2:3:4:5:6:7:8', ''],
    ['0.0.0.0', NONE], ['::', NONE], ['0:0:0:0:0:0:0:0', NONE], ['::ffff:0.0.0.0', NONE], ['::0.0.0.0', NONE],
    ['255.255.255.255', BROADCAST], ['::ffff:255.255.255.255', BROADCAST], ['192.0.2.255', BROADCAST],
    ['224.0.0.1', MULTICAST], ['239.255.255.250', MULTICAST], ['ff02::1', MULTICAST], ['FF05::1:3', MULTICAST],
    ['::ffff:224.0.0.251', MULTICAST],
    ['192.0.2.10', OWN], ['::ffff:192.0.2.10', OWN], ['::ffff:c000:20a', OWN],
    ['192.0.2.0', NETWORK], ['::ffff:192.0.2.0', NETWORK], ['192.0.3.0', ''], ['192.0.3.255', ''],
    ['192.0.2.300', NOT], ['192.0.2', NOT], ['01.2.3.4', NOT], ['1::2::3', NOT], ['2001:db8::g', NOT],
    ['box', NOT], [' 192.0.2.53', NOT], ['[::1]', NOT], ['1:2:3:4:5:6:7:8:9', NOT],
  ])
    says(text, own, why);
  // Without the appliance's address only the fixed rules apply; the network
  // and broadcast addresses follow the mask, and a /31 or /32 has neither.
  says('192.0.2.10', {}, '');
  says('192.0.2.0', { ip: '192.0.2.10', mask: '' }, '');
  for (const [text, ip, mask, why] of [
    ['10.1.0.0', '10.1.2.3', '255.255.0.0', 'the network 10.1.0.0/16 itself'],
    ['10.1.255.255', '10.1.2.3', '255.255.0.0', BROADCAST],
    ['10.1.2.0', '10.1.2.3', '255.255.0.0', ''],
    ['10.1.2.255', '10.1.2.3', '255.255.0.0', ''],
    ['192.0.2.8', '192.0.2.10', '255.255.255.252', 'the network 192.0.2.8/30 itself'],
    ['192.0.2.11', '192.0.2.10', '255.255.255.252', BROADCAST],
    ['192.0.2.254', '192.0.2.255', '255.255.255.254', ''],
    ['192.0.2.255', '192.0.2.254', '255.255.255.254', ''],
    ['192.0.2.10', '192.0.2.11', '255.255.255.255', ''],
    // A mask that is no prefix says nothing of the network.
    ['192.0.0.0', '192.0.2.10', '255.0.255.0', ''],
  ])
    says(text, { ip, mask }, why);
  assert.equal(rules.serverProblem('', true, own), 'Enter the address of a name server.');
  assert.equal(rules.serverProblem('', false, own), '');
});

const CURRENT = {
  server_name: 'appliance', dns_manual: false, dns_primary: '192.0.2.53', dns_secondary: '',
  arp_ignore: false, multi_gateway: false,
};

test('Apply sends what differs from the appliance, name servers only while manual', () => {
  for (const [edit, sent] of [
    [{}, {}],
    [{ server_name: ' box2 ' }, { server_name: 'box2' }],
    [{ server_name: 'Appliance' }, { server_name: 'Appliance' }],
    [{ dns_primary: '192.0.2.54' }, {}],
    [{ dns_manual: true }, { dns_manual: true }],
    [{ dns_manual: true, dns_primary: '192.0.2.54', dns_secondary: '2001:db8::53' },
     { dns_manual: true, dns_primary: '192.0.2.54', dns_secondary: '2001:db8::53' }],
    [{ arp_ignore: true, multi_gateway: true }, { arp_ignore: true, multi_gateway: true }],
  ])
    assert.deepEqual(rules.changes(CURRENT, { ...CURRENT, ...edit }), sent, JSON.stringify(edit));
});

test('a fresh read keeps the edits and takes what changed elsewhere', () => {
  const fresh = { ...CURRENT, server_name: 'box2', arp_ignore: true };
  for (const [form, values, elsewhere] of [
    [CURRENT, fresh, ['server_name', 'arp_ignore']],
    [{ ...CURRENT, multi_gateway: true }, { ...fresh, multi_gateway: true }, ['server_name', 'arp_ignore']],
    [{ ...CURRENT, server_name: 'mine' }, { ...fresh, server_name: 'mine' }, ['server_name', 'arp_ignore']],
  ]) {
    const got = rules.rebase(CURRENT, fresh, form);
    assert.deepEqual(got, { values, elsewhere });
    // What Apply then sends is computed against the fresh read.
    assert.deepEqual(rules.changes(fresh, got.values),
                     Object.fromEntries(Object.entries(got.values).filter(([k, v]) => v !== fresh[k])));
  }
  assert.deepEqual(rules.rebase(CURRENT, CURRENT, CURRENT), { values: CURRENT, elsewhere: [] });
});

test('after a set, each setting sent is reported as now in force or not changed', () => {
  const sent = { server_name: 'box2', dns_manual: true, dns_primary: '192.0.2.54', arp_ignore: true };
  const now = { ...CURRENT, dns_manual: true, dns_primary: '192.0.2.54' };
  assert.deepEqual(rules.outcome(sent, now), [
    { key: 'server_name', done: false, line: 'Host name: still appliance, not changed.' },
    { key: 'dns_manual', done: true, line: 'Name servers: now manual.' },
    { key: 'dns_primary', done: true, line: 'Primary name server: now 192.0.2.54.' },
    { key: 'arp_ignore', done: false, line: 'ARP only on the interface that owns the address: still off, not changed.' },
  ]);
  assert.deepEqual(rules.outcome({ dns_secondary: '2001:db8::53' }, CURRENT),
                   [{ key: 'dns_secondary', done: false, line: 'Secondary name server: still none, not changed.' }]);
});

test('a 4302 concerns only the text fields sent; repeated errors are listed once', () => {
  for (const [sent, fields] of [
    [{ server_name: 'x' }, ['server_name']],
    [{ dns_manual: true, dns_primary: 'x' }, ['dns_primary']],
    [{ server_name: 'x', dns_secondary: 'y', arp_ignore: true }, ['server_name', 'dns_secondary']],
    [{ arp_ignore: true }, []],
  ])
    assert.deepEqual(rules.suspects(sent), fields);
  const answer = { success: false, error: { code: 4300, errors: [{ code: 4300 }, { code: 4302 }, { code: 4300 }] } };
  assert.deepEqual(rules.merged(api.errorsOf(answer, 'set')).map(api.sentence), [
    'A step on the appliance failed. (code 4300)',
    'A value is not valid. (code 4302)',
  ]);
  // Read, not applied: a failed get speaks of reading.
  assert.deepEqual(api.errorsOf({ success: false, error: { code: 4300 } }, 'get').map(api.sentence),
                   ['A step on the appliance failed while reading the settings. (code 4300)']);
});

test('the page has a sentence for every code the host and the module answer', () => {
  const codes = (file) => [...fs.readFileSync(new URL(file, import.meta.url), 'utf8')
    .matchAll(/^\s*k?[A-Za-z_]+ = (\d+),/gm)].map((m) => Number(m[1])).filter((c) => c > 0);
  const all = [...codes('../../../host/host_code.h'), ...codes('../../../network/net_error.h')];
  for (const code of [100, 119, 130, 131, 4300, 4302, 4305]) assert.ok(all.includes(code), String(code));
  assert.deepEqual(all.filter((code) => !api.MESSAGES[code]), []);
});

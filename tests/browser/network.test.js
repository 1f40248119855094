// The network settings page in a real Chromium, against a sandboxed
// appliance that each test starts for itself. Every change made through
// the page is checked on the appliance: its API, its kernel, its files.
import { test as base, expect, chromium } from '@playwright/test';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { API, Appliance, CHROMIUM_ARGS, chromiumPath, setting } from './appliance.js';

const ARP_IGNORE = '/proc/sys/net/ipv4/conf/all/arp_ignore';

const test = base.extend({
  applianceOptions: [{}, { option: true }],
  appliance: async ({ applianceOptions }, use) => {
    const box = await Appliance.start(applianceOptions);
    try {
      await use(box);
    } finally {
      await box.stop();
    }
  },
  // No error may reach the console, unless the test names it beforehand.
  page: async ({ page }, use, testInfo) => {
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    page.on('pageerror', (e) => errors.push(e.message));
    await use(page);
    const allowed = testInfo.annotations.filter((a) => a.type === 'console').map((a) => new RegExp(a.description));
    expect(errors.filter((e) => !allowed.some((r) => r.test(e)))).toEqual([]);
  },
});

/** The params of every "set" the page sends, in order. */
function recordSets(page) {
  const sets = [];
  page.on('request', (request) => {
    if (!request.url().includes('/webapi/entry.cgi') || request.method() !== 'POST') return;
    const body = JSON.parse(request.postData() || '{}');
    if (body.method === 'set') sets.push(body.params);
  });
  return sets;
}

async function open(page, box) {
  await page.goto(box.url());
  await expect(page.getByLabel('Host name')).toHaveValue(/.+/);
}

async function hostname(box) {
  return (await box.exec('hostname')).trim();
}

test('the page has a sentence for every code the host and the module answer', async () => {
  // The page's own module, as the browser loads it (web/ is no Node package).
  const source = fs.readFileSync(new URL('../../web/api.js', import.meta.url), 'utf8');
  const { MESSAGES } = await import('data:text/javascript,' + encodeURIComponent(source));
  const codes = (file) => [...fs.readFileSync(new URL(file, import.meta.url), 'utf8')
    .matchAll(/^\s*k?[A-Za-z_]+ = (\d+),/gm)].map((m) => Number(m[1])).filter((c) => c > 0);
  const all = [...codes('../../host/host_code.h'), ...codes('../../network/net_error.h')];
  expect(all).toEqual(expect.arrayContaining([100, 119, 130, 131, 4300, 4302, 4305]));
  expect(all.filter((code) => !MESSAGES[code])).toEqual([]);
});

test('the page shows what get answers', async ({ page, appliance }) => {
  const data = await appliance.get();
  await open(page, appliance);
  await expect(page.getByLabel('Host name')).toHaveValue(data.server_name);
  await expect(page.getByLabel('Automatic (DHCP)')).toBeChecked();
  await expect(page.locator('#dns-current')).toHaveText(data.dns_primary);
  await expect(page.getByLabel('Primary name server')).toBeHidden();
  const facts = {
    'IPv4 gateway': data.gateway, 'IPv6 gateway': data.v6gateway, Interface: data.gateway_info.ifname,
    Type: 'Ethernet', Status: 'Connected', 'Address from': 'DHCP', Address: data.gateway_info.ip,
    Mask: data.gateway_info.mask,
  };
  expect([data.gateway_info.type, data.gateway_info.status, data.gateway_info.use_dhcp])
    .toEqual(['ethernet', 'connected', true]);
  for (const [term, value] of Object.entries(facts))
    await expect(page.locator('.facts div').filter({ has: page.getByText(term, { exact: true }) })
                     .locator('dd')).toHaveText(value);
  await expect(page.getByLabel('Answer ARP only on the interface that owns the address'))
    .toBeChecked({ checked: data.arp_ignore });
  await expect(page.getByLabel('Use a gateway on every interface')).toBeChecked({ checked: data.multi_gateway });
  await expect(page.locator('#domain-state')).toHaveText('This appliance is not a member of a Windows domain.');
  await expect(page.getByRole('button', { name: 'Apply' })).toBeDisabled();

  // The pictures of the README and of the note: narrow and wide, light and dark.
  const dir = process.env.QUOR_SCREENSHOT_DIR || test.info().outputPath('screenshots');
  fs.mkdirSync(dir, { recursive: true });
  for (const [width, scheme, name] of [[1000, 'light', 'network-page.png'], [360, 'dark', 'network-page-360-dark.png'],
                                       [360, 'light', 'network-page-360-light.png'],
                                       [1000, 'dark', 'network-page-dark.png']]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width, height: 800 });
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(dir, name) });
  }
});

test('a rename made with the keyboard alone reaches the appliance', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Host name')).toBeFocused();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('box2');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
  expect(sets).toEqual([{ server_name: 'box2' }]);
  expect(await hostname(appliance)).toBe('box2');
  expect((await appliance.get()).server_name).toBe('box2');
  expect(appliance.rootFile('etc/hostname').trim()).toBe('box2');
  await expect(page.getByLabel('Host name')).toHaveValue('box2');
  await expect(page.getByRole('button', { name: 'Apply' })).toBeDisabled();
});

test('an invalid name is refused at the field and nothing changes', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  const field = page.getByLabel('Host name');
  for (const [name, message] of [['bad_name!', 'Use only letters'], ['-box', 'cannot begin or end with a hyphen'],
                                 ['a'.repeat(63) + 'b', 'at most 63'], ['', 'Enter a host name']]) {
    await field.fill(name);
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.locator('#server_name-error')).toContainText(message);
    await expect(field).toHaveAttribute('aria-invalid', 'true');
    await expect(field).toBeFocused();
  }
  expect(sets).toEqual([]);

  // The server stays the authority: a name it refuses (here changed on the
  // way) shows its 4302 beside the field, and the typed value stays.
  await page.route('**/webapi/entry.cgi', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === 'set') body.params.server_name = 'bad_name!';
    return route.continue({ postData: JSON.stringify(body) });
  });
  await field.fill('box3');
  await expect(page.locator('#server_name-error')).toBeHidden();
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.getByRole('alert')).toContainText('A value is not valid. (code 4302)');
  await expect(page.locator('#server_name-error')).toHaveText('The appliance refused this value.');
  await expect(field).toHaveValue('box3');
  expect(await hostname(appliance)).toBe('appliance');
  expect((await appliance.get()).server_name).toBe('appliance');
});

test('manual name servers, then automatic again', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  await page.getByLabel('Manual').check();
  await page.getByLabel('Primary name server').fill('192.0.2.54');
  await page.getByLabel('Secondary name server (optional)').fill('2001:db8::53');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
  let data = await appliance.get();
  expect([data.dns_manual, data.dns_primary, data.dns_secondary]).toEqual([true, '192.0.2.54', '2001:db8::53']);
  const servers = async () => [...(await appliance.exec('cat', '/etc/resolv.conf')).matchAll(/^nameserver\s+(\S+)/gm)]
    .map((m) => m[1]);
  expect(await servers()).toEqual(['192.0.2.54', '2001:db8::53']);
  await expect(page.getByLabel('Manual')).toBeChecked();
  await expect(page.getByLabel('Primary name server')).toHaveValue('192.0.2.54');

  await page.getByLabel('Automatic (DHCP)').check();
  await expect(page.getByLabel('Primary name server')).toBeHidden();
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.locator('#dns-current')).toHaveText('192.0.2.53');
  data = await appliance.get();
  expect([data.dns_manual, data.dns_primary, data.dns_secondary]).toEqual([false, '192.0.2.53', '']);
  expect(await servers()).toEqual(['192.0.2.53']);
  expect(sets).toEqual([{ dns_manual: true, dns_primary: '192.0.2.54', dns_secondary: '2001:db8::53' },
                        { dns_manual: false }]);

  // An address that is none is refused at its field.
  await page.getByLabel('Manual').check();
  await page.getByLabel('Primary name server').fill('192.0.2.300');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.locator('#dns_primary-error')).toContainText('Enter an IPv4 address');
  expect(sets.length).toBe(2);
});

test('both switches on, then off', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  const arp = page.getByLabel('Answer ARP only on the interface that owns the address');
  const multi = page.getByLabel('Use a gateway on every interface');
  for (const [on, kernel, text] of [[true, '1', 'yes'], [false, '0', 'no']]) {
    await arp.setChecked(on);
    await multi.setChecked(on);
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    const data = await appliance.get();
    expect([data.arp_ignore, data.multi_gateway]).toEqual([on, on]);
    expect((await appliance.exec('cat', ARP_IGNORE)).trim()).toBe(kernel);
    expect(appliance.rootFile('etc/quorinfo.conf')).toContain(`multi_gateway="${text}"`);
    expect(sets.at(-1)).toEqual({ arp_ignore: on, multi_gateway: on });
  }
});

for (const [what, sandboxArgs, result] of [
  ['connected', [], 'Connected'],
  ['no name server', ['--no-dns'], 'The name server did not answer. (code 4304)'],
  ['no internet', ['--no-internet'], 'No public host answered. (code 4305)'],
]) {
  test.describe(`test_internet, ${what}`, () => {
    test.use({ applianceOptions: { sandboxArgs } });
    test('shows its progress and result', async ({ page, appliance }) => {
      await open(page, appliance);
      await page.getByRole('button', { name: 'Test internet connection' }).click();
      const status = page.locator('#internet-status');
      await expect(status).toHaveText(/^Testing… \d+ s$/);
      await expect(page.getByRole('button', { name: 'Test internet connection' })).toBeDisabled();
      await expect(status).toHaveText(result);
      await expect(page.getByRole('button', { name: 'Test internet connection' })).toBeEnabled();
    });
  });
}

test.describe('a member of a Windows domain', () => {
  test.use({ applianceOptions: { domainMember: true } });
  test('is renamed only after confirming, and leaves the domain', async ({ page, appliance }) => {
    const sets = recordSets(page);
    expect((await appliance.get()).enable_windomain).toBe(true);
    await open(page, appliance);
    await expect(page.locator('#domain-state')).toContainText('is a member of a Windows domain');
    await page.getByLabel('Host name').fill('box-domain');
    await page.getByRole('button', { name: 'Apply' }).click();
    const dialog = page.getByRole('dialog', { name: 'Leave the Windows domain?' });
    await expect(dialog).toContainText('join the workgroup "WORKGROUP"');
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    expect(sets).toEqual([]);
    expect(await hostname(appliance)).toBe('appliance');

    await page.getByRole('button', { name: 'Apply' }).click();
    await dialog.getByRole('button', { name: 'Rename and leave the domain' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' }))
      .toContainText('has left its Windows domain and joined the workgroup "WORKGROUP"');
    expect(sets).toEqual([{ server_name: 'box-domain' }]);
    expect(await hostname(appliance)).toBe('box-domain');
    expect(appliance.rootFile('var/lib/quor/domain.conf')).toContain('domain_type="workgroup"');
    expect((await appliance.get()).enable_windomain).toBe(false);
    await expect(page.locator('#domain-state')).toHaveText('This appliance is not a member of a Windows domain.');
  });
});

test('the page asks for the token of a listener that is not loopback', async ({ appliance }) => {
  // The LAN listener, 192.0.2.10, is reached from inside the appliance's
  // network only: Chromium runs there, through `sandbox exec`.
  const token = 'browser-' + Math.random().toString(16).slice(2);
  const tokenFile = path.join(appliance.dir, 'token');
  fs.writeFileSync(tokenFile, token + '\n', { mode: 0o600 });
  const lanLog = path.join(appliance.dir, 'lan.log');
  const lanHost = spawn(setting('QUOR_SANDBOX'), [
    'exec', String(appliance.pid), '--', 'sh', '-c',
    'exec "$0" --modules "$1" --web-root "$2" --listen 192.0.2.10:8443 --token-file "$3" >"$4" 2>&1',
    setting('QUOR_HOST'), setting('QUOR_MODULES'), setting('QUOR_WEB_ROOT'), tokenFile, lanLog,
  ], { stdio: 'ignore' });
  const wrapper = path.join(appliance.dir, 'chromium-inside');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec '${setting('QUOR_SANDBOX')}' exec ${appliance.pid} -- '${chromiumPath()}' "$@"\n`,
                   { mode: 0o755 });
  const browser = await chromium.launch({ executablePath: wrapper, args: CHROMIUM_ARGS });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    page.on('pageerror', (e) => errors.push(e.message));
    await expect(async () => {
      expect((await page.goto('http://192.0.2.10:8443/')).status()).toBe(200);
    }).toPass({ timeout: 20000 });

    const signIn = page.getByRole('region', { name: 'Sign in' });
    await expect(signIn).toBeVisible();
    await expect(page.getByLabel('Access token')).toBeFocused();
    await page.getByLabel('Access token').fill('wrong-' + token);
    await page.keyboard.press('Enter');
    await expect(signIn).toContainText('The access token was not accepted. Enter it again.');
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByLabel('Host name')).toHaveValue('appliance');
    await expect(signIn).toBeHidden();
    expect(await page.evaluate(() => sessionStorage.getItem('quor-webapi-token'))).toBe(token);

    await page.getByLabel('Host name').fill('box-lan');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    expect(await hostname(appliance)).toBe('box-lan');

    // A token that stops working (changed on the appliance, say): the page
    // asks again after the 401, and what was typed stays for the retry.
    await page.evaluate(() => sessionStorage.setItem('quor-webapi-token', 'outdated'));
    await page.getByLabel('Host name').fill('box-lan2');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(signIn).toContainText('The access token was not accepted. Enter it again.');
    await page.getByLabel('Access token').fill(token);
    await page.keyboard.press('Enter');
    await expect(page.getByLabel('Host name')).toHaveValue('box-lan2');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    expect(await hostname(appliance)).toBe('box-lan2');
    // Only the three refused calls are logged by the browser.
    expect(errors.filter((e) => !/status of 401/.test(e))).toEqual([]);
    expect(errors.length).toBe(3);
    expect(fs.readFileSync(lanLog, 'utf8')).not.toContain(token);
  } finally {
    await browser.close();
    lanHost.kill();
  }
});

/** A server of another origin on a free loopback port, serving one page. */
async function otherSite(html) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('a page of another site cannot change the appliance', async ({ page, appliance }) => {
  // The refused calls, and the favicon the browser asks the appliance for
  // when it shows the refused form's answer.
  test.info().annotations.push({ type: 'console', description: 'status of 40[34]' });
  const set = (name) => `${appliance.url('/webapi/entry.cgi')}?api=${API}&amp;version=1&amp;method=set&amp;server_name=${name}`;
  const server = await otherSite(`<!doctype html><title>elsewhere</title>
    <img src="${set('evil-img')}" alt="">
    <form method="post" action="${appliance.url('/webapi/entry.cgi')}">
      <input name="api" value="${API}"><input name="version" value="1"><input name="method" value="set">
      <input name="server_name" value="evil-form">
    </form>`);
  try {
    const port = server.address().port;
    // localhost is another site than 127.0.0.1; another port of 127.0.0.1 is
    // the same site, yet another origin.
    const refused = () => appliance.log().match(/ code=130 http=403 /g)?.length ?? 0;
    for (const origin of [`http://localhost:${port}`, `http://127.0.0.1:${port}`]) {
      const before = refused();
      // The load event waits for the image, whatever its fate: the browser
      // may also block the refused answer itself, being JSON.
      await page.goto(origin + '/', { waitUntil: 'load' });
      await expect.poll(refused).toBe(before + 1);
      const [form] = await Promise.all([
        page.waitForResponse((r) => r.url().startsWith(appliance.url('/webapi/entry.cgi'))),
        page.locator('form').evaluate((f) => f.submit()),
      ]);
      expect(form.status()).toBe(403);
      expect((await form.json()).error.code).toBe(130);
      expect(refused()).toBe(before + 2);
      expect(await hostname(appliance)).toBe('appliance');
      expect((await appliance.get()).server_name).toBe('appliance');
    }
  } finally {
    server.close();
  }
});

test('a name that resolves to the appliance but is not its own is refused', async ({ page, appliance }) => {
  test.info().annotations.push({ type: 'console', description: 'status of 421' });
  // rebind.example resolves to 127.0.0.1 (the launch's resolver rules): an
  // attacker's page on that name would be same-origin with the API.
  const response = await page.goto(`http://rebind.example:${appliance.port}/`);
  expect(response.status()).toBe(421);
  const answer = await page.evaluate(async () => {
    const r = await fetch('/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get');
    return [r.status, await r.text()];
  });
  expect(answer[0]).toBe(421);
  expect(JSON.parse(answer[1]).error.code).toBe(131);
  expect(answer[1]).not.toContain('server_name');
});

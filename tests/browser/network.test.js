// The network settings page in a real Chromium, against a sandboxed
// appliance that each test starts for itself. Every change made through
// the page is checked on the appliance: its API, its kernel, its files.
import { test as base, expect, chromium } from '@playwright/test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { ACCOUNTS, API, Appliance, CHROMIUM_ARGS, chromiumPath, setting } from './appliance.js';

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

/** The name servers in use, as the page lists them. */
function serversInUse(page) {
  return page.getByRole('list', { name: 'Name servers in use' }).getByRole('listitem');
}

/** A picture of the whole page for docs/ (QUOR_SCREENSHOT_DIR), else among the test's results. */
async function picture(page, name, width, colorScheme) {
  const dir = process.env.QUOR_SCREENSHOT_DIR || test.info().outputPath('screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.emulateMedia({ colorScheme });
  await page.setViewportSize({ width, height: 800 });
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width, height });
  await page.screenshot({ path: path.join(dir, name) });
}

/**
 * Records from now on what the page gives its live regions to say, as
 * "id: text" in order; a region that is hidden or busy (in a form busy with
 * a change, say) says nothing. Resolves to a function that reads the record.
 */
async function listen(page) {
  await page.evaluate(() => {
    window.announced = [];
    const live = '[aria-live], [role="status"], [role="alert"]';
    new MutationObserver((records) => {
      const regions = new Set(records.map((r) => (r.target.nodeType === Node.ELEMENT_NODE ? r.target
        : r.target.parentElement).closest(live)));
      for (const region of regions)
        if (region && !region.closest('[hidden], [aria-busy="true"]') && region.textContent.trim())
          window.announced.push(`${region.id}: ${region.textContent.trim()}`);
    }).observe(document.body, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.announced);
}

async function hostname(box) {
  return (await box.exec('hostname')).trim();
}

test('the page shows what get answers', async ({ page, appliance }) => {
  const data = await appliance.get();
  await open(page, appliance);
  await expect(page.getByLabel('Host name')).toHaveValue(data.server_name);
  await expect(page.getByLabel('Automatic (DHCP)')).toBeChecked();
  await expect(serversInUse(page)).toHaveText([`${data.dns_primary} from DHCP`]);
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
  await expect(page).toHaveTitle('Network settings – appliance');
  // Every card has a real heading, in the order of the cards.
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(['Network']);
  await expect(page.getByRole('heading', { level: 2 }))
    .toHaveText(['General', 'Name servers', 'Connection', 'Advanced', 'Windows domain', 'Internet connection']);
  await expect(page.getByRole('group', { name: 'Name servers' })).toBeVisible();

  // The pictures of docs/page.md and of the note: narrow and wide, light and dark.
  for (const [width, scheme, name] of [[1000, 'light', 'network-page.png'], [360, 'dark', 'network-page-360-dark.png'],
                                       [360, 'light', 'network-page-360-light.png'],
                                       [1000, 'dark', 'network-page-dark.png']])
    await picture(page, name, width, scheme);
});

test('a rename made with the keyboard alone reaches the appliance', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  const heard = await listen(page);
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Host name')).toBeFocused();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('box2');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
  // The focus stays on the form: on the message that says what happened,
  // which is the one thing said aloud (the new name in the subtitle is not).
  await expect(page.locator('#apply-status')).toBeFocused();
  expect(await heard()).toEqual(['apply-status: Saved.']);
  await expect(page).toHaveTitle('Network settings – box2');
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
  await expect(page.locator('#server_name-error'))
    .toHaveText('The appliance may have refused this value; on the appliance it is still appliance.');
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

  // Until Apply, the servers in use are still the ones set by hand.
  await page.getByLabel('Automatic (DHCP)').check();
  await expect(page.getByLabel('Primary name server')).toBeHidden();
  await expect(serversInUse(page)).toHaveText(['192.0.2.54 set by hand', '2001:db8::53 set by hand']);
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(serversInUse(page)).toHaveText(['192.0.2.53 from DHCP']);
  data = await appliance.get();
  expect([data.dns_manual, data.dns_primary, data.dns_secondary]).toEqual([false, '192.0.2.53', '']);
  expect(await servers()).toEqual(['192.0.2.53']);
  expect(sets).toEqual([{ dns_manual: true, dns_primary: '192.0.2.54', dns_secondary: '2001:db8::53' },
                        { dns_manual: false }]);

  // An address that is none, or one that can never serve, is refused at its
  // field with the reason.
  await page.getByLabel('Manual').check();
  for (const [field, address, why] of [
    ['dns_primary', '192.0.2.300', 'Enter an IPv4 address'],
    ['dns_primary', '0.0.0.0', 'stands for no machine'],
    ['dns_primary', '::', 'stands for no machine'],
    ['dns_secondary', '255.255.255.255', 'A broadcast address'],
    ['dns_primary', '192.0.2.255', 'A broadcast address'],
    ['dns_secondary', '192.0.2.0', 'the address of the network 192.0.2.0/24 itself'],
    ['dns_secondary', 'ff02::1', 'A multicast address'],
    ['dns_primary', '224.0.0.251', 'A multicast address'],
    ['dns_primary', '192.0.2.10', "the appliance's own address"],
  ]) {
    await page.getByLabel('Primary name server').fill(field === 'dns_primary' ? address : '192.0.2.54');
    await page.getByLabel('Secondary name server (optional)').fill(field === 'dns_secondary' ? address : '');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.locator(`#${field}-error`)).toContainText(why);
    await expect(page.locator(`#${field}`)).toHaveAttribute('aria-invalid', 'true');
    await expect(page.locator(`#${field}`)).toBeFocused();
  }
  expect(sets.length).toBe(2);
  expect((await appliance.get()).dns_manual).toBe(false);
});

test('both switches on, then off', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  const arp = page.getByLabel('Answer ARP only on the interface that owns the address');
  const multi = page.getByLabel('Use a gateway on every interface');
  for (const [on, kernel, text] of [[true, '1', 'yes'], [false, '0', 'no']]) {
    await arp.setChecked(on);
    await multi.setChecked(on);
    // A double-click sends one change.
    await page.getByRole('button', { name: 'Apply' }).dblclick();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    const data = await appliance.get();
    expect([data.arp_ignore, data.multi_gateway]).toEqual([on, on]);
    expect((await appliance.exec('cat', ARP_IGNORE)).trim()).toBe(kernel);
    expect(appliance.rootFile('etc/quorinfo.conf')).toContain(`multi_gateway="${text}"`);
    expect(sets.at(-1)).toEqual({ arp_ignore: on, multi_gateway: on });
  }
  expect(sets.length).toBe(2);
});

/** The settings the page marks, with their notes. */
async function marked(page) {
  const out = {};
  for (const name of ['server_name', 'dns_mode', 'dns_primary', 'dns_secondary', 'arp_ignore', 'multi_gateway'])
    if (await page.locator(`#${name}`).getAttribute('aria-invalid') === 'true')
      out[name] = await page.locator(`#${name}-error`).textContent();
  return out;
}

test('a change the appliance cannot make is reported per setting, never as applied', async ({ page, appliance }) => {
  const sets = recordSets(page);
  const reads = [];
  page.on('request', (r) => r.method() === 'POST' && JSON.parse(r.postData() || '{}').method === 'get' && reads.push(r));
  await open(page, appliance);
  // The appliance's etc read-only: every step that writes there fails, 4300.
  await appliance.exec('sh', '-c', 'mount --bind "$QUOR_ROOT/etc" "$QUOR_ROOT/etc" && ' +
                       'mount -o remount,bind,ro "$QUOR_ROOT/etc"');
  await page.getByLabel('Host name').fill('box2');
  await page.getByLabel('Answer ARP only on the interface that owns the address').check();
  await page.getByLabel('Use a gateway on every interface').check();
  const before = reads.length;
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.locator('#apply-status')).toHaveText('Nothing was changed.');
  const alert = page.getByRole('alert');
  await expect(alert.locator('#errors-title')).toHaveText('Nothing was changed.');
  await expect(alert.locator('#report-list li')).toHaveText([
    'Host name: still appliance, not changed.',
    'ARP only on the interface that owns the address: still off, not changed.',
    'A gateway on every interface: still off, not changed.',
  ]);
  // Three steps failed with the same code: one line.
  await expect(alert.locator('#errors-list li')).toHaveText(['A step on the appliance failed. (code 4300)']);
  expect(await page.locator('body').innerText()).not.toMatch(/applied/i);
  // One read right before the change, one after it.
  expect(reads.length).toBe(before + 2);
  // What is in force is shown as such; the refused name stays in its field
  // as an edit not yet made, with the focus on it.
  expect(await marked(page)).toEqual({
    server_name: 'Not changed: on the appliance it is still appliance.',
    arp_ignore: 'Not changed: on the appliance it is still off.',
    multi_gateway: 'Not changed: on the appliance it is still off.',
  });
  await expect(page.getByLabel('Host name')).toBeFocused();
  await expect(page.getByLabel('Host name')).toHaveValue('box2');
  await expect(page.locator('#appliance-name')).toHaveText('Settings of appliance');
  await expect(page.getByRole('button', { name: 'Apply' })).toBeEnabled();
  expect(sets).toEqual([{ server_name: 'box2', arp_ignore: true, multi_gateway: true }]);
  expect(await hostname(appliance)).toBe('appliance');
  expect((await appliance.exec('cat', ARP_IGNORE)).trim()).toBe('0');
  await picture(page, 'network-page-not-changed.png', 1000, 'light');
  await page.setViewportSize({ width: 1280, height: 720 });

  // etc writable again: the same Apply makes all three.
  await appliance.exec('sh', '-c', 'umount "$QUOR_ROOT/etc"');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.locator('#apply-status')).toHaveText('Saved.');
  await expect(alert).toBeHidden();
  expect(sets.at(-1)).toEqual({ server_name: 'box2', arp_ignore: true, multi_gateway: true });
  expect(await hostname(appliance)).toBe('box2');
  expect(await marked(page)).toEqual({});

  // A failed read speaks of reading.
  await page.route('**/webapi/entry.cgi', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ success: false, error: { code: 4300 } }),
  }));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(alert.locator('#errors-title')).toHaveText('The settings could not be read again:');
  await expect(alert.locator('#errors-list li'))
    .toHaveText(['A step on the appliance failed while reading the settings. (code 4300)']);
});

test('a switch the appliance cannot change is reported with its error and shown as it is', async ({ page, appliance }) => {
  await open(page, appliance);
  // Only the switches are sent; their keys cannot be written, so each step
  // answers 4300 and leaves its switch as it was.
  await appliance.exec('sh', '-c', 'mount --bind "$QUOR_ROOT/etc" "$QUOR_ROOT/etc" && ' +
                       'mount -o remount,bind,ro "$QUOR_ROOT/etc"');
  try {
    await page.getByLabel('Answer ARP only on the interface that owns the address').check();
    await page.getByLabel('Use a gateway on every interface').check();
    await page.getByRole('button', { name: 'Apply' }).click();
    const alert = page.getByRole('alert');
    await expect(alert.locator('#errors-title')).toHaveText('Nothing was changed.');
    await expect(alert.locator('#errors-list li')).toHaveText(['A step on the appliance failed. (code 4300)']);
    await expect(alert.locator('#report-list li')).toHaveText([
      'ARP only on the interface that owns the address: still off, not changed.',
      'A gateway on every interface: still off, not changed.',
    ]);
  } finally {
    await appliance.exec('sh', '-c', 'umount "$QUOR_ROOT/etc"');
  }
  const data = await appliance.get();
  expect([data.arp_ignore, data.multi_gateway]).toEqual([false, false]);
  expect((await appliance.exec('cat', ARP_IGNORE)).trim()).toBe('0');
});

test('a call that gets no answer ends, and offers Reload and Retry', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await page.clock.install();
  // The first read ends at its limit too, and can be tried again.
  await page.route('**/webapi/entry.cgi', () => {});
  await page.goto(appliance.url());
  await expect(page.locator('#loading')).toHaveText("Reading the appliance's settings… 0 s");
  await page.clock.fastForward(15000);
  await expect(page.locator('#errors-title')).toHaveText('The settings could not be read:');
  await expect(page.locator('#errors-list li')).toHaveText(['The appliance did not answer within 15 s.']);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.getByRole('button', { name: 'Try again' }).click();
  await expect(page.getByLabel('Host name')).toHaveValue('appliance');
  await expect(page.getByRole('alert')).toBeHidden();

  const status = page.locator('#apply-status');
  const connection = page.locator('.facts div').filter({ has: page.getByText('Status', { exact: true }) }).locator('dd');
  await page.getByLabel('Host name').fill('box2');
  // A host frozen as the change leaves (after the read that comes first): the
  // connection is accepted by the kernel, and nothing answers.
  const host = appliance.hostPid();
  let freeze = true;
  await page.route('**/webapi/entry.cgi', (route) => {
    if (freeze && JSON.parse(route.request().postData()).method === 'set') {
      freeze = false;
      process.kill(host, 'SIGSTOP');
    }
    return route.continue();
  });
  try {
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(status).toHaveText('Applying the changes… 0 s');
    await page.clock.fastForward(3000);
    await expect(status).toHaveText('Applying the changes… 3 s');
    await page.clock.fastForward(45000);
    await expect(status).toHaveText('The appliance did not answer within 45 s: the change may or may not have been ' +
                                    'made. Reload settings shows what is in force; Retry sends the change again.');
    await expect(status).toBeFocused();
    await expect(page.getByRole('button', { name: 'Apply' })).toHaveText('Apply');
    await expect(page.locator('#stale')).toContainText('Not current: these values were read at');
    await expect(connection).toHaveText('Connected (last known)');

    // Reload while the host is still frozen: that read ends too.
    await page.getByRole('button', { name: 'Reload settings' }).click();
    await expect(status).toHaveText('Reading the settings… 0 s');
    await page.clock.fastForward(15000);
    await expect(page.getByRole('alert')).toContainText('The appliance did not answer within 15 s.');
    await expect(page.getByRole('button', { name: 'Retry' })).toBeVisible();
  } finally {
    process.kill(host, 'SIGCONT');
  }
  await page.getByRole('button', { name: 'Retry' }).click();
  await expect(status).toHaveText('Saved.');
  expect(sets).toEqual([{ server_name: 'box2' }, { server_name: 'box2' }]);
  expect(await hostname(appliance)).toBe('box2');
  await expect(page.locator('#stale')).toBeHidden();
  await expect(connection).toHaveText('Connected');
  await expect(page.getByRole('button', { name: 'Retry' })).toBeHidden();

  // Reload, or Apply, after a change that never reached the appliance: what
  // is in force, and nothing sent again.
  test.info().annotations.push({ type: 'console', description: 'ERR_CONNECTION_RESET' });
  await page.route('**/webapi/entry.cgi', (route) => (JSON.parse(route.request().postData()).method === 'set'
    ? route.abort('connectionreset') : route.continue()));
  await page.getByLabel('Host name').fill('box3');
  for (const next of ['Reload settings', 'Apply']) {
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(status).toHaveText('The appliance could not be reached: the change may or may not have been made. ' +
                                    'Reload settings shows what is in force; Retry sends the change again.');
    const sent = sets.length;
    await page.getByRole('button', { name: next }).click();
    await expect(status).toHaveText('Nothing was changed.');
    await expect(page.locator('#report-list li')).toHaveText(['Host name: still box2, not changed.']);
    await expect(page.getByRole('button', { name: 'Retry' })).toBeHidden();
    await expect(page.getByLabel('Host name')).toHaveValue('box3');
    expect(sets.length, next).toBe(sent);
  }
  expect(await hostname(appliance)).toBe('box2');
});

test('a value the appliance refuses marks the fields sent that it may concern, never another', async ({ page, appliance }) => {
  // The module's 4302 does not say which value: each is spoilt on the way here.
  let spoil = '';
  await page.route('**/webapi/entry.cgi', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === 'set') body.params[spoil] = 'not valid!';
    return route.continue({ postData: JSON.stringify(body) });
  });
  const MAY = (value) => `The appliance may have refused this value; on the appliance it is still ${value}.`;
  const NOT = (value) => `Not changed: on the appliance it is still ${value}.`;
  for (const [edit, spoilt, expected] of [
    [{ server_name: 'box3' }, 'server_name', { server_name: MAY('appliance') }],
    [{ dns_primary: '192.0.2.54' }, 'dns_primary', { dns_mode: NOT('automatic'), dns_primary: MAY('192.0.2.53') }],
    [{ server_name: 'box3', dns_primary: '192.0.2.54', dns_secondary: '192.0.2.55' }, 'dns_secondary',
     { server_name: MAY('appliance'), dns_mode: NOT('automatic'), dns_primary: MAY('192.0.2.53'),
       dns_secondary: MAY('none') }],
  ]) {
    spoil = spoilt;
    await open(page, appliance);
    if ('dns_primary' in edit) await page.getByLabel('Manual').check();
    for (const [name, value] of Object.entries(edit)) await page.locator(`#${name}`).fill(value);
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('alert')).toContainText('A value is not valid. (code 4302)');
    expect(await marked(page)).toEqual(expected);
    for (const [name, value] of Object.entries(edit)) await expect(page.locator(`#${name}`)).toHaveValue(value);
    expect(await appliance.get()).toMatchObject({ server_name: 'appliance', dns_manual: false });
  }
});

test('two pages on one appliance: each reads again on return and sends only its own edits', async ({ page, appliance, context }) => {
  const other = await context.newPage();
  const sets = recordSets(other);
  const pageSets = recordSets(page);
  await open(page, appliance);
  await open(other, appliance);
  const multi = other.getByLabel('Use a gateway on every interface');
  await multi.check();

  await page.getByLabel('Host name').fill('box2');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.locator('#apply-status')).toHaveText('Saved.');

  // Back on the other page (a tab made visible, a window focused): it reads
  // the appliance again, shows the new name and keeps its own edit; the
  // news is said once.
  const heard = await listen(other);
  await other.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(other.locator('#apply-status'))
    .toHaveText('Changed on the appliance since this page read it: Host name is now box2.');
  expect(await heard()).toEqual(['apply-status: Changed on the appliance since this page read it: Host name is now box2.']);
  await expect(other.getByLabel('Host name')).toHaveValue('box2');
  await expect(other).toHaveTitle('Network settings – box2');
  await expect(multi).toBeChecked();
  await other.getByRole('button', { name: 'Apply' }).click();
  await expect(other.locator('#apply-status')).toHaveText('Saved.');
  expect(await hostname(appliance)).toBe('box2');
  expect((await appliance.get()).multi_gateway).toBe(true);

  // The first page kept the focus all along: its Apply reads first, finds the
  // switch changed, sends nothing and shows it; applied again, it sends its
  // own edit alone. (Enter in a field applies too, without waiting for the
  // frames of a tab in the background.)
  await page.getByLabel('Host name').fill('box4');
  await page.getByLabel('Host name').press('Enter');
  await expect(page.locator('#apply-status')).toHaveText('Nothing was sent, as the appliance was changed since this ' +
    'page read it: A gateway on every interface is now on. Your edits are kept: check them, then press Apply again.');
  await expect(page.getByLabel('Use a gateway on every interface')).toBeChecked();
  await expect(page.getByLabel('Host name')).toHaveValue('box4');
  expect(pageSets).toEqual([{ server_name: 'box2' }]);
  await page.getByLabel('Host name').press('Enter');
  await expect(page.locator('#apply-status')).toHaveText('Saved.');
  expect(pageSets).toEqual([{ server_name: 'box2' }, { server_name: 'box4' }]);
  expect((await appliance.get()).multi_gateway).toBe(true);

  // The other page can set the name back, and an edit over a name changed
  // elsewhere is kept and said so.
  await other.getByLabel('Host name').fill('appliance');
  await other.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await expect(other.locator('#apply-status')).toHaveText('Changed on the appliance since this page read it: ' +
    'Host name is now box4. Your edits of Host name are kept; Apply sends them.');
  await expect(other.getByLabel('Host name')).toHaveValue('appliance');
  await other.getByRole('button', { name: 'Apply' }).click();
  await expect(other.locator('#apply-status')).toHaveText('Saved.');
  expect(sets).toEqual([{ multi_gateway: true }, { server_name: 'appliance' }]);
  expect(await hostname(appliance)).toBe('appliance');

  // Leaving with an edit not applied asks first; without one it does not.
  const dialogs = [];
  other.on('dialog', (dialog) => {
    dialogs.push(dialog.type());
    dialog.dismiss();
  });
  await other.getByLabel('Answer ARP only on the interface that owns the address').click();
  await other.close({ runBeforeUnload: true });
  await expect.poll(() => dialogs).toEqual(['beforeunload']);
  expect(other.isClosed()).toBe(false);
  await other.getByRole('button', { name: 'Undo changes' }).click();
  await other.close({ runBeforeUnload: true });
  await expect.poll(() => other.isClosed()).toBe(true);
  expect(dialogs).toEqual(['beforeunload']);
});

test('Apply reads the appliance right before it sets, and stops when it changed meanwhile', async ({ page, appliance }) => {
  const sets = recordSets(page);
  await open(page, appliance);
  const status = page.locator('#apply-status');
  const name = page.getByLabel('Host name');
  const apply = page.getByRole('button', { name: 'Apply' });
  // Changed elsewhere while this page kept the focus: the very name it edits,
  // and a switch.
  await name.fill('mine');
  expect((await appliance.call('set', { server_name: 'theirs', arp_ignore: true })).success).toBe(true);
  await apply.click();
  await expect(status).toHaveText('Nothing was sent, as the appliance was changed since this page read it: ' +
    'Host name is now theirs; ARP only on the interface that owns the address is now on. ' +
    'Your edits are kept: check them, then press Apply again.');
  await expect(status).toBeFocused();
  expect(sets).toEqual([]);
  expect(await hostname(appliance)).toBe('theirs');
  await expect(name).toHaveValue('mine');
  await expect(page.getByLabel('Answer ARP only on the interface that owns the address')).toBeChecked();
  await expect(page).toHaveTitle('Network settings – theirs');
  // Applied again, knowingly: the name alone; the switch stays as set elsewhere.
  await apply.click();
  await expect(status).toHaveText('Saved.');
  expect(sets).toEqual([{ server_name: 'mine' }]);
  expect(await hostname(appliance)).toBe('mine');
  expect((await appliance.get()).arp_ignore).toBe(true);

  // Made elsewhere just as edited: nothing is left to send.
  await name.fill('same');
  await appliance.call('set', { server_name: 'same' });
  await apply.click();
  await expect(status).toHaveText('Nothing was sent, as the appliance was changed since this page read it: ' +
    'Host name is now same. Nothing is left to send.');
  await expect(apply).toBeDisabled();

  // Joined to a Windows domain meanwhile: the rename stops, then asks first.
  appliance.joinDomain();
  await name.fill('box5');
  await apply.click();
  await expect(status).toHaveText('Nothing was sent, as the appliance was changed since this page read it: ' +
    'the appliance is now a member of a Windows domain. Your edits are kept: check them, then press Apply again.');
  await apply.click();
  await expect(page.getByRole('dialog', { name: 'Leave the Windows domain?' })).toBeVisible();
  await page.keyboard.press('Escape');

  // A read that fails first: nothing is sent, and it says so.
  await page.route('**/webapi/entry.cgi', (route) => (JSON.parse(route.request().postData()).method === 'get'
    ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: false, error: { code: 4300 } }) })
    : route.continue()));
  await name.fill('same');
  await page.getByLabel('Use a gateway on every interface').check();
  await apply.click();
  await expect(page.getByRole('alert')).toContainText('Nothing was sent: the settings could not be read first');
  await expect(status).toHaveText('Nothing was sent.');
  expect(sets).toEqual([{ server_name: 'mine' }]);
  expect(await hostname(appliance)).toBe('same');
});

/** WCAG's contrast ratio of two computed colours. */
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, b2] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the focus stays on the form and in view, and the fields stand out from the card', async ({ page, appliance }) => {
  await page.setViewportSize({ width: 360, height: 640 });
  await open(page, appliance);
  await page.getByLabel('Manual').check();
  // Through the form with Tab: no focused control under the sticky Apply bar.
  await page.getByLabel('Host name').focus();
  const seen = [];
  for (;;) {
    const where = await page.evaluate(() => {
      const el = document.activeElement;
      const bar = document.querySelector('.actions.sticky');
      if (bar.contains(el)) return null;
      return { id: el.id, covered: el.getBoundingClientRect().bottom > bar.getBoundingClientRect().top };
    });
    if (!where) break;
    seen.push(where);
    await page.keyboard.press('Tab');
  }
  expect(seen.map((w) => w.id)).toEqual(['server_name', 'dns_manual', 'dns_primary', 'dns_secondary', 'arp_ignore',
                                         'multi_gateway']);
  expect(seen.filter((w) => w.covered)).toEqual([]);

  // Undo leaves the focus on the first setting it put back.
  await page.getByRole('button', { name: 'Undo changes' }).click();
  await expect(page.locator('#apply-status')).toHaveText('Changes undone.');
  await expect(page.getByLabel('Automatic (DHCP)')).toBeFocused();
  await page.getByLabel('Host name').fill('box9');
  await page.getByRole('button', { name: 'Undo changes' }).click();
  await expect(page.getByLabel('Host name')).toBeFocused();
  await expect(page.getByLabel('Host name')).toHaveValue('appliance');

  // A text field's edge: at least 3:1 against its card and its own inside.
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    const [edge, card, inside] = await page.getByLabel('Host name').evaluate((el) => [
      getComputedStyle(el).borderTopColor, getComputedStyle(el.closest('.card')).backgroundColor,
      getComputedStyle(el).backgroundColor]);
    expect(contrast(edge, card), `${colorScheme}: ${edge} on ${card}`).toBeGreaterThanOrEqual(3);
    expect(contrast(edge, inside), `${colorScheme}: ${edge} on ${inside}`).toBeGreaterThanOrEqual(3);
  }

  // While a change is under way the fields are disabled, and look it: a fill
  // and a text colour of their own, the text still readable on the card.
  const field = page.getByLabel('Host name');
  const looks = async () => {
    const out = {};
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      out[colorScheme] = await field.evaluate((el) => ({
        fill: getComputedStyle(el).backgroundColor, text: getComputedStyle(el).color,
        card: getComputedStyle(el.closest('.card')).backgroundColor }));
    }
    return out;
  };
  const enabled = await looks();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi/entry.cgi', async (route) => {
    if (JSON.parse(route.request().postData()).method === 'set') await held;
    return route.continue();
  });
  await field.fill('box9');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(field).toBeDisabled();
  const disabled = await looks();
  for (const scheme of ['light', 'dark']) {
    const [on, off] = [enabled[scheme], disabled[scheme]];
    expect(off.fill, scheme).not.toBe(on.fill);
    expect(off.text, scheme).not.toBe(on.text);
    expect(contrast(off.text, off.card), `${scheme}: ${off.text} on ${off.card}`).toBeGreaterThanOrEqual(4.5);
  }
  release();
  await expect(page.locator('#apply-status')).toHaveText('Saved.');
  await expect(field).toBeEnabled();
  // The outcome follows the sticky bar: the focus on it, in view, not under the bar.
  await expect(page.locator('#apply-status')).toBeFocused();
  await expect(page.locator('#apply-status')).toBeInViewport();
  expect(await page.locator('#apply-status').evaluate((el) => {
    const [status, bar] = [el, document.querySelector('.actions.sticky')].map((e) => e.getBoundingClientRect());
    return status.top >= bar.bottom || status.bottom <= bar.top;
  })).toBe(true);
});

const AXE = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

/** axe-core's violations on the page as it stands: [rule: targets]. */
async function violations(page) {
  // Through the debugger protocol, which the page's script policy does not
  // cover, so that the page is checked with its own headers.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return found.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).join(', ')}`);
}

test('no accessibility violation in any state, at any width, in any scheme; a small Apply bar on a phone', async ({ page, appliance }) => {
  test.info().annotations.push({ type: 'console', description: 'status of 401|ERR_TIMED_OUT' });
  const answer = (body) => (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  const method = (route) => JSON.parse(route.request().postData() || '{}').method;
  const states = [
    ['the settings', async () => {}],
    ['manual name servers refused at their fields', async () => {
      await page.getByLabel('Manual').check();
      await page.getByLabel('Primary name server').fill('0.0.0.0');
      await page.getByLabel('Host name').fill('-bad');
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.locator('#dns_primary-error')).toBeVisible();
    }],
    ['a set that failed, reported per setting', async () => {
      await page.route('**/webapi/entry.cgi', (route) => (method(route) === 'set'
        ? answer({ success: false, error: { code: 4300, errors: [{ code: 4300 }, { code: 4300 }] } })(route)
        : route.continue()));
      await page.getByLabel('Host name').fill('box2');
      await page.getByLabel('Use a gateway on every interface').check();
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.locator('#report-list')).toBeVisible();
    }],
    ['a set without answer: not current, Reload and Retry', async () => {
      await page.route('**/webapi/entry.cgi', (route) => (method(route) === 'set' ? route.abort('timedout')
        : route.continue()));
      await page.getByLabel('Host name').fill('box2');
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.getByRole('button', { name: 'Retry' })).toBeVisible();
      await expect(page.locator('#stale')).toBeVisible();
    }],
    ['a set under way, its fields disabled', async () => {
      // The set is held: never answered while the state is checked.
      await page.route('**/webapi/entry.cgi', (route) => (method(route) === 'set' ? new Promise(() => {})
        : route.continue()));
      await page.getByLabel('Host name').fill('box7');
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.locator('#apply-status')).toHaveText(/^Applying the changes… \d+ s$/);
      await expect(page.getByLabel('Host name')).toBeDisabled();
    }],
    ['an Apply stopped by a change made elsewhere', async () => {
      await page.getByLabel('Host name').fill('box2');
      expect((await appliance.call('set', { arp_ignore: true })).success).toBe(true);
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.locator('#apply-status')).toContainText('Nothing was sent, as the appliance was changed');
    }],
    ['an internet test that failed', async () => {
      await page.route('**/webapi/entry.cgi', (route) => (method(route) === 'test_internet'
        ? answer({ success: false, error: { code: 4305 } })(route) : route.continue()));
      await page.getByRole('button', { name: 'Test internet connection' }).click();
      await expect(page.locator('#internet-status')).toHaveAttribute('data-result', 'failed');
    }],
    ['the question before leaving a domain', async () => {
      await page.route('**/webapi/entry.cgi', async (route) => {
        if (method(route) !== 'get') return route.continue();
        const real = await (await route.fetch()).json();
        return answer({ ...real, data: { ...real.data, enable_windomain: true } })(route);
      });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await expect(page.locator('#domain-state')).toContainText('is a member');
      await page.getByLabel('Host name').fill('box2');
      await page.getByRole('button', { name: 'Apply' }).click();
      await expect(page.getByRole('dialog')).toBeVisible();
    }],
    ['the sign-in, refusing an empty token', async () => {
      await page.route('**/webapi/entry.cgi', (route) => route.fulfill({ status: 401, body: '' }));
      await page.reload();
      await expect(page.getByLabel('Access token')).toBeFocused();
      await page.keyboard.press('Enter');
      await expect(page.locator('#token-error')).toBeVisible();
    }],
  ];
  // Every width in every scheme for the settings; each other state in every
  // scheme, its widths taking turns (a state's layout differs from the
  // settings' only where it adds a box). At 360 px the window is a phone's,
  // 640 px high: the sticky Apply bar takes at most a fifth of it.
  const widths = [1280, 768, 360];
  const PHONE = { width: 360, height: 640 };
  const schemes = [{ colorScheme: 'light', forcedColors: 'none', contrast: 'no-preference' },
                   { colorScheme: 'dark', forcedColors: 'none', contrast: 'no-preference' },
                   { colorScheme: 'light', forcedColors: 'active', contrast: 'more' }];
  for (const [i, [name, reach]] of states.entries()) {
    await page.unrouteAll();
    await page.emulateMedia(schemes[0]);
    await open(page, appliance);
    await reach();
    const looks = i === 0 ? widths.flatMap((width) => schemes.map((look) => [width, look]))
      : schemes.map((look, j) => [widths[(i + j) % widths.length], look]);
    for (const [width, look] of looks) {
      await page.setViewportSize(width === PHONE.width ? PHONE : { width, height: 800 });
      await page.emulateMedia(look);
      expect(await violations(page), `${name} at ${width} px, ${JSON.stringify(look)}`).toEqual([]);
      if (width === PHONE.width)
        expect(await page.locator('.actions.sticky').evaluate((bar) => bar.getBoundingClientRect().height), name)
          .toBeLessThanOrEqual(PHONE.height / 5);
    }
  }
});

// A second run, after a green and after a red result, shows neither while it
// tests (the longest cases run once). The advice after a 4304 follows the
// name servers' mode in force.
const NO_DNS = 'The name server did not answer. (code 4304) ';
for (const [what, sandboxArgs, settings, result, verdict, runs] of [
  ['connected', [], null, 'Connected', 'ok', 2],
  ['no name server', ['--no-dns'], null, NO_DNS + "The name servers above came from DHCP: check the one your " +
   "network's DHCP server hands out, or switch to Manual and enter a name server of your network.", 'failed', 2],
  ['no name server set by hand', ['--no-dns'], { dns_manual: true, dns_primary: '192.0.2.53' }, NO_DNS +
   'Check the name servers above: enter a name server of your network, or switch to Automatic (DHCP).', 'failed', 1],
  ['no internet', ['--no-internet'], null, 'No public host answered. (code 4305) The name server answers, so the ' +
   'network works: check that the router behind the gateway is connected to the internet.', 'failed', 1],
]) {
  test.describe(`test_internet, ${what}`, () => {
    test.use({ applianceOptions: { sandboxArgs } });
    test('shows its progress, its result and the next step', async ({ page, appliance }) => {
      if (settings) expect((await appliance.call('set', settings)).success).toBe(true);
      await open(page, appliance);
      const status = page.locator('#internet-status');
      const button = page.getByRole('button', { name: 'Test internet connection' });
      const color = () => status.evaluate((e) => getComputedStyle(e).color);
      const neutral = await color();
      for (let run = 0; run < runs; run++) {
        // From the keyboard first, then with the pointer.
        if (run === 0) {
          await button.focus();
          await page.keyboard.press('Enter');
        } else {
          await button.click();
        }
        // One look, while the test runs (it takes more than a second).
        expect(await status.evaluate((e) => [e.textContent, e.hasAttribute('data-result'), getComputedStyle(e).color]))
          .toEqual([expect.stringMatching(/^Testing… \d+ s$/), false, neutral]);
        await expect(button).toBeDisabled();
        await expect(status).toHaveText(result);
        await expect(status).toHaveAttribute('data-result', verdict);
        expect(await color()).not.toBe(neutral);
        await expect(button).toBeEnabled();
        // The focus, which the disabled button let go, is on the outcome.
        await expect(status).toBeFocused();
      }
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

/** Waits until `file` holds `text`; false after `ms`. */
async function awaitText(file, text, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return true;
  }
  return false;
}

// A browser started in the appliance's namespace can see its addresses still
// settling (an IPv6 link-local address leaving its tentative state), and
// Chromium ends a navigation under way then with ERR_NETWORK_CHANGED.
async function navigate(page, url) {
  for (let tries = 1; ; tries++) {
    try {
      return await page.goto(url);
    } catch (e) {
      if (tries === 3 || !/ERR_NETWORK_CHANGED/.test(e.message)) throw e;
    }
  }
}

/** The base64 SHA-256 of a PEM certificate's public key, as Chromium's SPKI list wants it. */
function spkiHash(pem) {
  const der = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

test('the page asks for the token of a listener that is not loopback, over HTTPS', async ({ appliance }) => {
  // The LAN listener, 192.0.2.10, is reached from inside the appliance's
  // network only: Chromium runs there, through `sandbox exec`. It serves
  // HTTPS with the certificate the host makes, which Chromium trusts by its
  // public key alone.
  const token = crypto.randomBytes(24).toString('base64url');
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
  expect(await awaitText(lanLog, 'listening on 192.0.2.10:8443 (HTTPS)', 20000)).toBe(true);
  const pem = appliance.rootFile('var/lib/quor-webapi/tls-cert.pem');
  const trust = '--ignore-certificate-errors-spki-list=' + spkiHash(pem);
  const fingerprint = new crypto.X509Certificate(pem).fingerprint256;
  // Without that trust the certificate is refused: the page is not reached.
  const untrusting = await chromium.launch({ executablePath: wrapper, args: CHROMIUM_ARGS });
  try {
    await expect(navigate(await untrusting.newPage(), 'https://192.0.2.10:8443/')).rejects.toThrow(/ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await untrusting.close();
  }
  const browser = await chromium.launch({ executablePath: wrapper, args: [...CHROMIUM_ARGS, trust] });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    page.on('pageerror', (e) => errors.push(e.message));
    const first = await navigate(page, 'https://192.0.2.10:8443/');
    expect(first.status()).toBe(200);
    expect(await first.headerValue('strict-transport-security')).toBe('max-age=31536000');

    // The certificate of this browser's last visit was another one: the page
    // says so, with the new fingerprint and the command that shows it.
    const changed = page.locator('#certificate-changed');
    await expect(page.getByLabel('Access token')).toBeFocused();
    await expect(changed).toBeHidden();
    await page.evaluate(() => localStorage.setItem('quor-webapi-certificate', '00:11:22'));
    await page.reload();
    await expect(changed).toBeVisible();
    await expect(changed).toContainText(`fingerprint is now ${fingerprint}.`);
    await expect(changed).toContainText("compare it with what 'quor-webapi fingerprint' shows on the appliance");

    const signIn = page.getByRole('region', { name: 'Sign in' });
    await expect(signIn).toBeVisible();
    await expect(signIn).toContainText('the first line of the token file the server was started with');
    await expect(page.getByLabel('Access token')).toBeFocused();
    // An empty submit says what is missing, and sends nothing.
    await page.keyboard.press('Enter');
    await expect(page.locator('#token-error')).toHaveText('Enter the access token.');
    await expect(page.getByLabel('Access token')).toHaveAttribute('aria-invalid', 'true');
    await page.getByLabel('Access token').fill('wrong-' + token);
    await page.keyboard.press('Enter');
    await expect(signIn).toContainText('The access token was not accepted. Enter it again.');
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByLabel('Host name')).toHaveValue('appliance');
    await expect(signIn).toBeHidden();
    expect(await page.evaluate(() => sessionStorage.getItem('quor-webapi-token'))).toBe(token);
    // Signed in with it, the certificate is the known one from now on.
    expect(await page.evaluate(() => localStorage.getItem('quor-webapi-certificate'))).toBe(fingerprint);
    await page.reload();
    await expect(page.getByLabel('Host name')).toHaveValue('appliance');
    await expect(changed).toBeHidden();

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

    // Sign-out forgets the token and shows the sign-in again.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await expect(signIn).toContainText('Signed out.');
    await expect(page.getByLabel('Access token')).toBeFocused();
    await expect(page.getByLabel('Host name')).toBeHidden();
    expect(await page.evaluate(() => sessionStorage.getItem('quor-webapi-token'))).toBe(null);
    await page.getByLabel('Access token').fill(token);
    await page.keyboard.press('Enter');
    await expect(page.getByLabel('Host name')).toHaveValue('box-lan2');
    await expect(page).toHaveTitle('Network settings – box-lan2');
    // Only the two wrong tokens' refused calls are logged by the browser: a
    // load without a token asks who it is, which is no error.
    expect(errors.filter((e) => !/status of 401/.test(e))).toEqual([]);
    expect(errors.length).toBe(2);
    expect(fs.readFileSync(lanLog, 'utf8')).not.toContain(token);
  } finally {
    await browser.close();
    lanHost.kill();
  }
});

/** Signs in with the account form. */
async function signInAs(page, account, password = ACCOUNTS[account].password) {
  await page.getByLabel('Account').fill(account);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

/** The session cookie the browser keeps for the appliance, or undefined. */
async function sessionCookie(page) {
  return (await page.context().cookies()).find((c) => c.name === '__Host-quor-session');
}

test.describe('an appliance whose people sign in with their account', () => {
  test.use({ applianceOptions: { accounts: true } });

  test('an administrator signs in and changes, a viewer sees and tests but cannot change, each signs out',
       async ({ page, appliance }) => {
    test.info().annotations.push({ type: 'console', description: 'status of 40[13]' });
    await page.goto(appliance.url());
    const signIn = page.getByRole('region', { name: 'Sign in' });
    await expect(signIn).toContainText('This appliance asks you to sign in.');
    await expect(page.getByLabel('Account')).toBeFocused();
    expect(await violations(page), 'the sign-in').toEqual([]);
    // Empty fields are named; a wrong password and an account of neither
    // group get one answer.
    await page.keyboard.press('Enter');
    await expect(page.locator('#account-error')).toHaveText('Enter your account name.');
    for (const [account, password] of [['alice', 'wrong'], ['carol', ACCOUNTS.carol.password]]) {
      await signInAs(page, account, password);
      await expect(page.locator('#password-error')).toHaveText('The account or the password was not accepted.');
      await expect(page.getByLabel('Password')).toBeFocused();
      await expect(page.getByLabel('Password')).toHaveValue('');
    }
    expect(await violations(page), 'a refused sign-in').toEqual([]);
    // The token stays possible, behind a link.
    await page.getByRole('button', { name: 'Sign in with an access token instead' }).click();
    await expect(page.getByLabel('Access token')).toBeFocused();
    await page.getByRole('button', { name: 'Sign in with an account instead' }).click();
    await expect(page.getByLabel('Account')).toHaveValue('carol');  // kept: the password is asked
    await expect(page.getByLabel('Password')).toBeFocused();

    await signInAs(page, 'alice');
    await expect(page.getByLabel('Host name')).toHaveValue('appliance');
    await expect(page.locator('#who')).toHaveText('Signed in as alice (administrator)');
    await expect(page.locator('#read-only')).toBeHidden();
    const cookie = await sessionCookie(page);
    expect(cookie).toMatchObject({ httpOnly: true, secure: true, sameSite: 'Strict', path: '/' });
    await page.getByLabel('Host name').fill('box-alice');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    expect(await hostname(appliance)).toBe('box-alice');
    expect(appliance.log()).toContain('audit: set by account alice from 127.0.0.1 (QUOR.Core.Network, code 0): ' +
                                      'server_name "appliance" -> "box-alice"');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await expect(signIn).toContainText('Signed out.');
    await expect(page.getByLabel('Host name')).toBeHidden();
    expect(await sessionCookie(page)).toBeUndefined();
    // The session ended on the appliance: the old cookie, given again, is refused.
    await page.context().addCookies([cookie]);
    await page.reload();
    await expect(signIn).toContainText('This appliance asks you to sign in.');
    expect(appliance.log()).toContain('audit: sign-out of account alice from 127.0.0.1');

    await signInAs(page, 'bob');
    await expect(page.locator('#who')).toHaveText('Signed in as bob (viewer)');
    await expect(page.locator('#read-only')).toContainText('you can see these settings and test the internet ' +
                                                            'connection, but not change them');
    await expect(page.getByLabel('Host name')).toHaveValue('box-alice');
    for (const label of ['Host name', 'Manual', 'Use a gateway on every interface'])
      await expect(page.getByLabel(label)).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Apply' })).toBeDisabled();
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      expect(await violations(page), `the read-only view, ${colorScheme}`).toEqual([]);
    }
    await page.getByRole('button', { name: 'Test internet connection' }).click();
    await expect(page.locator('#internet-status')).toHaveText('Connected');
    // The host refuses the viewer's set whatever the page would send.
    const refused = await page.evaluate(async (api) => {
      const r = await fetch('/webapi/entry.cgi', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ api, version: 1, method: 'set', params: { server_name: 'box-bob' } }) });
      return [r.status, (await r.json()).error.code];
    }, API);
    expect(refused).toEqual([403, 123]);
    expect(await hostname(appliance)).toBe('box-alice');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await expect(signIn).toContainText('Signed out.');
  });
});

test.describe('a session that ends while the page is open', () => {
  test.use({ applianceOptions: { accounts: true, hostArgs: ['--session-idle', '2'] } });

  test('asks to sign in again and keeps what was typed', async ({ page, appliance }) => {
    test.info().annotations.push({ type: 'console', description: 'status of 401' });
    await page.goto(appliance.url());
    await signInAs(page, 'alice');
    await page.getByLabel('Host name').fill('box-late');
    // The host ends the session after 2 s without a request, and says so.
    expect(await awaitText(appliance.logPath, 'audit: session of account alice from 127.0.0.1 ended: idle for 2 s',
                           20000)).toBe(true);
    await page.getByRole('button', { name: 'Apply' }).click();
    const signIn = page.getByRole('region', { name: 'Sign in' });
    await expect(signIn).toContainText('Your session has ended. Sign in again; what you typed on this page is kept.');
    await expect(page.getByLabel('Password')).toBeFocused();
    expect(await violations(page), 'an ended session').toEqual([]);
    expect(await hostname(appliance)).toBe('appliance');
    await page.getByLabel('Password').fill(ACCOUNTS.alice.password);
    await page.keyboard.press('Enter');
    await expect(page.locator('#apply-status')).toHaveText('Signed in. Apply sends the changes.');
    await expect(page.getByLabel('Host name')).toHaveValue('box-late');
    await page.getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved.' })).toBeVisible();
    expect(await hostname(appliance)).toBe('box-late');
  });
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

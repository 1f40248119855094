// The browser tests' fixture: a throwaway sandboxed appliance with the host
// serving the network module and the page, reached on the machine's
// loopback through the socket the launcher binds. What a test changed is
// checked on the appliance itself: through the API from here (no browser
// headers) and inside it with `sandbox exec`.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** A path the ctest entry passes in the environment. */
export function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest (ctest -R '^browser')`);
  return value;
}

/** Debian's Chromium: $CHROMIUM, else the first of its names on PATH. */
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {
        // not here
      }
    }
  throw new Error('chromium not found on PATH; set CHROMIUM to its path');
}

// Chromium's own connections elsewhere are switched off, and no name
// resolves but through these rules: the machine's network is closed, and
// the tests reach only loopback and the appliance's namespaces.
// rebind.example stands for an attacker's name that resolves to the
// appliance (DNS rebinding).
export const CHROMIUM_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--no-first-run',
  '--disable-quic',
  '--host-resolver-rules=MAP rebind.example 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE 192.0.2.10',
];

export const API = 'QUOR.Core.Network';
/** The accounts of an appliance started with `accounts`: an administrator, a viewer, one of neither group. */
export const ACCOUNTS = {
  alice: { password: 'alice-Pa55', group: 'quor-admin' },
  bob: { password: 'bob-Pa55', group: 'quor-viewer' },
  carol: { password: 'carol-Pa55', group: '' },
};
const START_TIMEOUT_S = 30;

export class Appliance {
  /**
   * Starts one appliance. `sandboxArgs` go to the launcher (--no-dns, ...),
   * `domainMember` makes its root start as a member of a Windows domain,
   * `accounts` makes the host take sign-in with the accounts of ACCOUNTS,
   * `hostArgs` go to the host.
   */
  static async start({ sandboxArgs = [], hostname = 'appliance', domainMember = false, accounts = false,
                       hostArgs = [] } = {}) {
    const box = new Appliance();
    box.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser.'));
    const host = [setting('QUOR_HOST'), '--modules', setting('QUOR_MODULES'), '--web-root', setting('QUOR_WEB_ROOT'),
                  ...hostArgs];
    if (accounts) host.unshift('env', ...box.accounts());
    if (accounts) host.push('--pam-service', 'quor-webapi');
    box.root = path.join(box.dir, 'root');
    await run('sh', [setting('QUOR_MAKE_ROOT'), box.root]);
    if (domainMember) box.joinDomain();
    const info = path.join(box.dir, 'info');
    box.logPath = path.join(box.dir, 'log');
    const log = fs.openSync(box.logPath, 'w');
    box.proc = spawn(setting('QUOR_SANDBOX'), [
      '--listen', '127.0.0.1:0', '--info', info, '--hosts-file', setting('QUOR_HOSTS_FILE'),
      '--root', box.root, '--hostname', hostname, ...sandboxArgs, '--', ...host,
    ], {
      stdio: ['ignore', log, log],
      env: { ...process.env, LD_LIBRARY_PATH: path.dirname(setting('QUOR_PLATFORM')) },
      detached: true,
    });
    fs.closeSync(log);
    box.exited = new Promise((resolve) => box.proc.on('exit', resolve));
    try {
      await run(setting('QUOR_SANDBOX'), ['await', info, String(box.proc.pid), String(START_TIMEOUT_S)]);
    } catch (e) {
      await box.stop();
      throw new Error('the appliance did not come up:\n' + box.log());
    }
    const fields = JSON.parse(fs.readFileSync(info, 'utf8'));
    box.pid = String(fields.pid);
    box.port = fields.port;
    box.origin = `http://127.0.0.1:${box.port}`;
    return box;
  }

  /**
   * The accounts the host signs in, with no change to the machine: PAM's
   * service files and the user and group database come from files of the
   * appliance's folder, through libpam-wrapper's pam_matrix and
   * libnss-wrapper, preloaded into the host alone. Gives the environment.
   */
  accounts() {
    const file = (name, text) => {
      fs.writeFileSync(path.join(this.dir, name), text);
      return path.join(this.dir, name);
    };
    const passdb = file('passdb', Object.entries(ACCOUNTS).map(([a, { password }]) => `${a}:${password}:quor-webapi\n`).join(''));
    const matrix = `${setting('QUOR_PAM_MATRIX')} passdb=${passdb}`;
    fs.mkdirSync(path.join(this.dir, 'pam.d'));
    file('pam.d/quor-webapi', `auth required ${matrix}\naccount required ${matrix}\n`);
    const accounts = Object.keys(ACCOUNTS);
    const passwd = file('passwd', accounts.map((a, i) => `${a}:x:${5001 + i}:${5001 + i}::/nonexistent:/bin/false\n`).join(''));
    const group = file('group', accounts.map((a, i) => `${a}:x:${5001 + i}:\n`).join('') +
      `quor-admin:x:5101:${accounts.filter((a) => ACCOUNTS[a].group === 'quor-admin').join(',')}\n` +
      `quor-viewer:x:5102:${accounts.filter((a) => ACCOUNTS[a].group === 'quor-viewer').join(',')}\n`);
    // A host built with AddressSanitizer takes a preload after its runtime,
    // and no library loaded with RTLD_DEEPBIND: the wrappers' switch for
    // that is, in pam_wrapper 1.1.4, named after uid_wrapper's.
    const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
    return ['LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so', 'PAM_WRAPPER=1', 'PAM_WRAPPER_DISABLE_DEEPBIND=1',
            'UID_WRAPPER_DISABLE_DEEPBIND=1', 'NSS_WRAPPER_DISABLE_DEEPBIND=1',
            `PAM_WRAPPER_SERVICE_DIR=${path.join(this.dir, 'pam.d')}`, `NSS_WRAPPER_PASSWD=${passwd}`,
            `NSS_WRAPPER_GROUP=${group}`, `ASAN_OPTIONS=${asan}`];
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch (e) {
      return '';
    }
  }

  url(p = '/') {
    return this.origin + p;
  }

  /** One API call from here, as curl would make it: the envelope. */
  async call(method, params = {}) {
    const response = await fetch(this.url('/webapi/entry.cgi'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ api: API, version: 1, method, params }),
    });
    return response.json();
  }

  async get() {
    const answer = await this.call('get');
    if (!answer.success) throw new Error('get failed: ' + JSON.stringify(answer));
    return answer.data;
  }

  /** A command's standard output, run inside the appliance. */
  async exec(...command) {
    const { stdout } = await run(setting('QUOR_SANDBOX'), ['exec', String(this.pid), '--', ...command]);
    return stdout;
  }

  /** The host's pid as this machine sees it: the one process of that name under the launcher. */
  hostPid() {
    const children = (pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      } catch (e) {
        return [];
      }
    };
    const found = [];
    const walk = (pid) => {
      for (const child of children(pid)) {
        let name = '';
        try {
          name = fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim();
        } catch (e) {
          continue;
        }
        if (name === 'quor-webapi') found.push(Number(child));
        walk(child);
      }
    };
    walk(this.proc.pid);
    if (found.length !== 1) throw new Error(`expected one host under the launcher, found ${found.length}`);
    return found[0];
  }

  /** Makes the appliance a member of the Windows domain EXAMPLE, as a join would leave it. */
  joinDomain() {
    fs.writeFileSync(path.join(this.root, 'var/lib/quor/domain.conf'),
                     'domain_type="domain"\ndomain_name="EXAMPLE"\ndomain_online="yes"\n');
  }

  /** A file of the appliance's root folder. */
  rootFile(rel) {
    return fs.readFileSync(path.join(this.root, rel), 'utf8');
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => {
        try {
          process.kill(-this.proc.pid, 'SIGKILL');
        } catch (e) {
          // already gone
        }
      }, 30000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Playwright drives Debian's Chromium (its own browser download is switched
// off: PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1); each test starts its own
// sandboxed appliance (appliance.js).
import { defineConfig } from '@playwright/test';
import { CHROMIUM_ARGS, chromiumPath } from './appliance.js';

export default defineConfig({
  testDir: '.',
  testMatch: '*.test.js',
  // node's own test runner runs these.
  testIgnore: 'unit/**',
  outputDir: process.env.QUOR_BROWSER_OUTPUT || 'test-results',
  // Appliances start in parallel; a 2-core machine runs two at a time.
  workers: Number(process.env.QUOR_BROWSER_WORKERS) || 2,
  fullyParallel: true,
  forbidOnly: true,
  retries: 0,
  timeout: 90000,
  expect: { timeout: 20000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: { executablePath: chromiumPath(), args: CHROMIUM_ARGS },
    trace: 'off',
    screenshot: 'only-on-failure',
  },
});

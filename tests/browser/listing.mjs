// The file manager's listing page in headless chromium: it renders behind the login, the admin
// sees the creation form and a user does not, submitting the form redirects back and the new
// folder is listed. Usage: node listing.mjs <admin url> <user url> <screenshot path>
// Prints "ok" and exits 0 when every check holds; otherwise prints the failed check, exits 1.
import { chromium } from 'playwright-core';

const [adminUrl, userUrl, screenshot] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const credentials = { username: 'admin', password: 's3cret' };

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
try {
  const admin = await browser.newContext({ httpCredentials: credentials });
  const page = await admin.newPage();
  const first = await page.goto(adminUrl);
  check(first.status() === 200, `listing status ${first.status()}`);
  check((await page.title()) === 'Directory Listing | Filemanager', 'page title');
  const names = await page.locator('td.file--name a').allTextContents();
  check(names.includes('docs') && names.includes('hello.txt'), `listed names ${names}`);
  check(names.includes('caf\u00e9.txt'), `a name outside ASCII reads as written: ${names}`);
  check((await page.locator('form').count()) === 1, 'the admin sees the form');

  await page.selectOption('#item_type', 'folder');
  await page.fill('#name', 'made-in-browser');
  await page.selectOption('#directory', '/docs');
  const [response] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  check(response.status() === 200, `after the redirect ${response.status()}`);
  check(new URL(page.url()).pathname === '/', `redirected to ${page.url()}`);
  await page.goto(new URL('/docs', adminUrl).href);
  const inDocs = await page.locator('td.file--name a').allTextContents();
  check(inDocs.includes('made-in-browser'), `new folder listed: ${inDocs}`);
  await page.goto(adminUrl);
  await page.screenshot({ path: screenshot, fullPage: true });

  const user = await browser.newContext({ httpCredentials: credentials });
  const userPage = await user.newPage();
  const userFirst = await userPage.goto(userUrl);
  check(userFirst.status() === 200, `user listing status ${userFirst.status()}`);
  check((await userPage.locator('td.file--name a').count()) > 0, 'the user sees the rows');
  check((await userPage.locator('form').count()) === 0, 'the user sees no form');

  const stranger = await browser.newContext();
  const denied = await stranger.request.get(adminUrl);
  check(denied.status() === 401, `without credentials ${denied.status()}`);
  console.log('ok');
} catch (e) {
  console.log(String(e && e.message ? e.message : e));
  process.exitCode = 1;
} finally {
  await browser.close();
}

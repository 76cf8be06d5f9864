// Screenshots of the page as it stands, in both themes at 1000x700 and 700x700, for a
// developer to look at. Taken only when QUORLANE_SHOTS is set, so test runs stay quick.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { ARTIFACTS } = require('./harness');

const SIZES = [{ width: 1000, height: 700 }, { width: 700, height: 700 }];

async function shoot(page, name) {
  if (!process.env.QUORLANE_SHOTS) return;
  const dir = path.join(ARTIFACTS, 'shots');
  fs.mkdirSync(dir, { recursive: true });
  const before = page.viewportSize();
  const wasLight = await page.evaluate(() => document.body.classList.contains('light'));
  for (const light of [false, true]) {
    await page.evaluate((l) => document.body.classList.toggle('light', l), light);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(350);  // the narrow layout's sheet slides in
      await page.screenshot({ path: path.join(dir, `${name}-${light ? 'light' : 'dark'}-${size.width}.png`) });
    }
  }
  await page.evaluate((l) => document.body.classList.toggle('light', l), wasLight);
  if (before) await page.setViewportSize(before);
}

module.exports = { shoot };

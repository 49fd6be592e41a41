// Lighthouse's scores of the admin page, one run per panel and form factor
// (mobile, desktop), in a headless Chromium of its own. Each run opens the
// page at its panel (the panel the page remembers for its tab) with the
// token in the fragment, as the start line of serve gives it.
//
//   node lighthouse_scores.mjs URL#token=HEX PANEL[,PANEL...]
//
// Prints one JSON object: {"runs":[{"form","panel","shown","scores":{...}}]}
// with each category's score from 0 to 100, and "shown" the panel that the
// page showed when Lighthouse was done.
import puppeteer from 'puppeteer-core';
import lighthouse, { desktopConfig } from 'lighthouse';

const [url, panelList] = process.argv.slice(2);
if (!url || !panelList) {
  console.error('usage: node lighthouse_scores.mjs URL#token=HEX PANEL[,PANEL...]');
  process.exit(2);
}
const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run',
    '--disable-extensions', '--disable-background-networking', '--disable-sync',
    '--disable-component-update', '--disable-default-apps'],
});
const runs = [];
try {
  for (const form of ['mobile', 'desktop']) {
    for (const panel of panelList.split(',')) {
      const page = await browser.newPage();
      await page.evaluateOnNewDocument((name) => {
        sessionStorage.setItem('qarn-webapi-panel', name);
      }, panel);
      const result = await lighthouse(url, { logLevel: 'error', onlyCategories: CATEGORIES },
        form === 'desktop' ? desktopConfig : undefined, page);
      const shown = await page.evaluate(() => {
        const tab = document.querySelector('[role="tab"][aria-selected="true"][data-panel]');
        return tab ? tab.dataset.panel : '';
      }).catch(() => '');
      const scores = {};
      const failed = {};
      for (const name of CATEGORIES) {
        const category = result.lhr.categories[name];
        scores[name] = category && category.score !== null ? Math.round(category.score * 100) : -1;
        // The audits that cost points, so that a failing run says why.
        failed[name] = (category ? category.auditRefs : [])
          .filter((ref) => ref.weight > 0 && result.lhr.audits[ref.id].score !== null &&
            result.lhr.audits[ref.id].score < 1)
          .map((ref) => ref.id);
      }
      runs.push({ form, panel, shown, scores, failed });
      await page.close();
    }
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ runs }));

// The pagers of a log panel, one above its table and one below: first,
// newer, the page number (typed or stepped), older and last. Both show the
// same page; `go` gets the offset of the page asked for.
import { $ } from './panel.js';

export class LogPager {
  // prefixes: the id prefixes of the pagers ("activity", "activity-top").
  constructor(prefixes, pageSize, go) {
    this.prefixes = prefixes;
    this.pageSize = pageSize;
    this.pages = 1;
    this.offset = 0;
    for (const prefix of prefixes) {
      $(`${prefix}-first`).addEventListener('click', () => go(0));
      $(`${prefix}-newer`).addEventListener('click', () => go(Math.max(0, this.offset - pageSize)));
      $(`${prefix}-older`).addEventListener('click', () => go(this.offset + pageSize));
      $(`${prefix}-last`).addEventListener('click', () => go((this.pages - 1) * pageSize));
      // A number typed goes at Enter or when the field is left; a page out
      // of range goes to the nearest one.
      const number = $(`${prefix}-page`);
      const goTyped = () => {
        const wanted = Math.round(Number(number.value));
        if (!Number.isFinite(wanted) || number.value.trim() === '') {
          number.value = String(this.page());
          return;
        }
        const page = Math.min(Math.max(wanted, 1), this.pages);
        number.value = String(page);
        if (page !== this.page()) {
          go((page - 1) * pageSize);
        }
      };
      number.addEventListener('change', goTyped);
      number.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          goTyped();
        }
      });
    }
  }

  page() {
    return Math.floor(this.offset / this.pageSize) + 1;
  }

  // The page at `offset` of `total` records; `more` whether older ones follow.
  show(offset, total, more) {
    this.offset = offset;
    this.pages = Math.max(1, Math.ceil(total / this.pageSize), this.page());
    for (const prefix of this.prefixes) {
      $(`${prefix}-first`).disabled = offset === 0;
      $(`${prefix}-newer`).disabled = offset === 0;
      $(`${prefix}-older`).disabled = !more;
      $(`${prefix}-last`).disabled = !more;
      const number = $(`${prefix}-page`);
      number.max = String(this.pages);
      number.value = String(this.page());
      $(`${prefix}-pages`).textContent = this.pages.toLocaleString('en');
    }
  }
}

// The transfer rate of the last minutes on the Sessions panel: the bytes
// counters that /metrics gives Prometheus (qarn_transferred_bytes_total,
// by protocol and direction), which grow as transfers end, together with
// the bytes of the transfers in progress that the panel's list shows, read
// every few seconds while the panel is shown, their growth per second drawn
// as two lines (sent to clients, received from them) and said in words
// beside the chart.
import { metricsText } from './api.js';
import { $, describeError } from './panel.js';
import { POLL_MS, whileShown } from './live_table.js';

export const WINDOW_MS = 5 * 60 * 1000;
const FAMILY = 'qarn_transferred_bytes_total';
const WIDTH = 300;
const HEIGHT = 80;
const SVG = 'http://www.w3.org/2000/svg';

// {download, upload}: the family's samples of each direction added over
// the protocols; null when the text holds no sample of the family.
export function transferredBytes(text) {
  const totals = { download: 0, upload: 0 };
  let found = false;
  for (const line of text.split('\n')) {
    if (!line.startsWith(`${FAMILY}{`) && !line.startsWith(`${FAMILY} `)) {
      continue;
    }
    const direction = /direction="([a-z]+)"/.exec(line);
    const value = Number(line.slice(line.lastIndexOf(' ') + 1));
    if (direction && direction[1] in totals && Number.isFinite(value)) {
      totals[direction[1]] += value;
      found = true;
    }
  }
  return found ? totals : null;
}

// The transfers in progress of a sessions answer: a map from each transfer
// (session, direction, path) to {direction, bytes}.
export function transfersInProgress(sessions) {
  const transfers = new Map();
  for (const session of sessions || []) {
    const transfer = session.transfer;
    if (transfer && (transfer.direction === 'download' || transfer.direction === 'upload') &&
        Number.isFinite(transfer.bytes)) {
      transfers.set(`${session.id}\n${transfer.direction}\n${transfer.path}`,
        { direction: transfer.direction, bytes: transfer.bytes });
    }
  }
  return transfers;
}

// The bytes of `direction` moved between two readings, each {counters,
// transfers}: what the transfers still in progress grew by (a new one from
// 0), and what the counters grew by for the transfers that ended, less the
// part of those that the earlier reading had already seen in progress. A
// counter that went down was reset (live mode started again) and counts
// from 0; an ended transfer that the counters did not count adds nothing.
export function bytesMoved(before, after, direction) {
  let grown = 0;
  for (const [key, now] of after.transfers) {
    const then = before.transfers.get(key);
    if (now.direction === direction) {
      grown += Math.max(0, now.bytes - (then ? then.bytes : 0));
    }
  }
  let seenOfEnded = 0;
  for (const [key, then] of before.transfers) {
    if (then.direction === direction && !after.transfers.has(key)) {
      seenOfEnded += then.bytes;
    }
  }
  const counted = after.counters[direction] >= before.counters[direction]
    ? after.counters[direction] - before.counters[direction]
    : after.counters[direction];
  return grown + Math.max(0, counted - seenOfEnded);
}

export function rateText(bytesPerSecond) {
  const units = ['B/s', 'KiB/s', 'MiB/s', 'GiB/s'];
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit === 0 ? Math.round(value) : value.toFixed(value < 10 ? 1 : 0);
  return `${shown} ${units[unit]}`;
}

class RateChart {
  constructor() {
    this.readings = [];  // {at, counters, transfers}, oldest first
    this.points = [];    // {at, sent, received} between readings
    this.transfers = new Map();  // of the list the panel shows now
    this.svg = $('sessions-rate-chart');
    this.summary = $('sessions-rate-summary');
  }

  async sample() {
    const result = await metricsText();
    const totals = result.ok ? transferredBytes(result.text) : null;
    if (!totals) {
      this.readings = [];
      this.summary.textContent = !result.ok
        ? `The transfer rate is not known. ${describeError(result, { reading: true })}`
        : (/^qarn_live_mode 0$/m.test(result.text)
          ? 'No transfers: live mode is off, so no FTP or SFTP daemon runs.'
          : 'The transfer rate is not known: the host counts no transfers.');
      return;
    }
    const at = Date.now();
    const reading = { at, counters: totals, transfers: this.transfers };
    const last = this.readings[this.readings.length - 1];
    // After a pause (the panel or the tab hidden) the growth is no rate of
    // one moment: the chart goes on from this reading.
    if (last && at - last.at <= 3 * POLL_MS) {
      const seconds = (at - last.at) / 1000;
      this.points.push({ at, sent: bytesMoved(last, reading, 'download') / seconds,
        received: bytesMoved(last, reading, 'upload') / seconds });
    }
    this.readings = [reading];
    this.points = this.points.filter((point) => point.at > at - WINDOW_MS);
    this.draw(at);
  }

  line(values, at, top, className) {
    const polyline = document.createElementNS(SVG, 'polyline');
    polyline.setAttribute('class', className);
    polyline.setAttribute('vector-effect', 'non-scaling-stroke');
    polyline.setAttribute('points', values.map(({ when, value }) => {
      const x = WIDTH - ((at - when) / WINDOW_MS) * WIDTH;
      const y = HEIGHT - 2 - (top > 0 ? (value / top) * (HEIGHT - 4) : 0);
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    }).join(' '));
    return polyline;
  }

  draw(at) {
    const sent = this.points.map((point) => ({ when: point.at, value: point.sent }));
    const received = this.points.map((point) => ({ when: point.at, value: point.received }));
    const top = Math.max(0, ...sent.map((point) => point.value), ...received.map((point) => point.value));
    const base = document.createElementNS(SVG, 'line');
    base.setAttribute('class', 'rate-base');
    base.setAttribute('x1', '0');
    base.setAttribute('x2', String(WIDTH));
    base.setAttribute('y1', String(HEIGHT - 1));
    base.setAttribute('y2', String(HEIGHT - 1));
    base.setAttribute('vector-effect', 'non-scaling-stroke');
    this.svg.replaceChildren(base, this.line(sent, at, top, 'rate-sent'),
      this.line(received, at, top, 'rate-received'));
    this.summary.textContent = this.words();
  }

  words() {
    if (this.points.length === 0) {
      return 'The transfer rate shows from the next reading, a few seconds from now.';
    }
    const now = this.points[this.points.length - 1];
    const most = (key) => Math.max(...this.points.map((point) => point[key]));
    const minutes = Math.min(WINDOW_MS / 60000, Math.max(1, Math.round((now.at - this.points[0].at + POLL_MS) / 60000)));
    return `Now ${rateText(now.sent)} sent to clients and ${rateText(now.received)} received. ` +
      `Highest in the last ${minutes === 1 ? 'minute' : `${minutes} minutes`}: ` +
      `${rateText(most('sent'))} sent, ${rateText(most('received'))} received.`;
  }
}

let chart = null;

// Starts the chart of the Sessions panel `section`.
export function setupRateChart(section) {
  chart = new RateChart();
  whileShown(section, POLL_MS, () => chart.sample(), { whenShown: true });
}

// The sessions the panel's list shows now: their transfers in progress
// count in the chart's next reading.
export function noteSessions(sessions) {
  if (chart) {
    chart.transfers = transfersInProgress(sessions);
  }
}

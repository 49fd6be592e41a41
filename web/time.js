// One time zone for every time the page shows: UTC unless the person chose
// this browser's zone with the switch in the top bar; the choice is kept in
// localStorage. Every time is written with its zone ("2026-12-26 02:03:04
// UTC", "2026-12-26 03:03:04 UTC+01:00").
import { $ } from './panel.js';

const ZONE_KEY = 'qarn-webapi-time-zone';
const listeners = [];

export function usesLocalZone() {
  return localStorage.getItem(ZONE_KEY) === 'local';
}

// The zone's name for labels: "UTC" or "UTC+01:00" (this browser's offset
// now; a time's own offset is written beside it).
export function zoneName(date = new Date()) {
  if (!usesLocalZone()) {
    return 'UTC';
  }
  const minutes = -date.getTimezoneOffset();
  if (minutes === 0) {
    return 'UTC+00:00';
  }
  const sign = minutes < 0 ? '-' : '+';
  const whole = Math.abs(minutes);
  return `UTC${sign}${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}

function pad(number, width = 2) {
  return String(number).padStart(width, '0');
}

// A time as the host answers it (2026-12-26T02:03:04.567Z) in the chosen
// zone, to the second, with the zone; a text that is no time stays as it is.
export function showTime(text) {
  const when = new Date(text);
  if (typeof text !== 'string' || Number.isNaN(when.getTime())) {
    return text === undefined || text === null ? '' : String(text);
  }
  if (!usesLocalZone()) {
    return `${when.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
  }
  const day = `${pad(when.getFullYear(), 4)}-${pad(when.getMonth() + 1)}-${pad(when.getDate())}`;
  const clock = `${pad(when.getHours())}:${pad(when.getMinutes())}:${pad(when.getSeconds())}`;
  return `${day} ${clock} ${zoneName(when)}`;
}

// A time typed into a filter ("2026-12-26", "2026-12-26T02:03", ...), read
// in the chosen zone, as the host takes it: in UTC, as the first instant of
// what was typed (`end` false) or its last (`end` true, for "until"). In UTC
// the text goes as typed; so does a text this page cannot read, so that the
// host's own words say what is wrong with it.
export function filterTime(text, { end = false } = {}) {
  const typed = String(text).trim();
  const parts = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2}))?)?)?$/.exec(typed);
  if (!usesLocalZone() || !parts) {
    return typed;
  }
  const numbers = parts.slice(1).map((part) => (part === undefined ? undefined : Number(part)));
  const [year, month, day, hour = 0, minute = 0, second = 0] = numbers;
  const start = new Date(year, month - 1, day, hour, minute, second);
  if (start.getMonth() !== month - 1 || start.getDate() !== day) {
    return typed;
  }
  if (!end) {
    return start.toISOString();
  }
  // The first instant after what was typed, one millisecond back.
  const next = new Date(start);
  if (numbers[5] !== undefined) {
    next.setSeconds(next.getSeconds() + 1);
  } else if (numbers[4] !== undefined) {
    next.setMinutes(next.getMinutes() + 1);
  } else if (numbers[3] !== undefined) {
    next.setHours(next.getHours() + 1);
  } else {
    next.setDate(next.getDate() + 1);
  }
  return new Date(next.getTime() - 1).toISOString();
}

// A moment as the filter fields take it in the chosen zone, to the second
// ("2026-12-26T02:03:04"), which is also the value of a datetime-local picker.
export function fieldTime(date) {
  if (!usesLocalZone()) {
    return date.toISOString().slice(0, 19);
  }
  const day = `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  return `${day}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// `redraw` runs whenever the person switches the zone.
export function onZoneChange(redraw) {
  listeners.push(redraw);
}

function showZoneLabels() {
  for (const label of document.querySelectorAll('.zone-name')) {
    label.textContent = zoneName();
  }
}

export function setupZoneSwitch() {
  const choice = $('time-zone');
  const local = Intl.DateTimeFormat().resolvedOptions().timeZone;
  $('time-zone-local').textContent = local ? `This browser's (${local})` : "This browser's";
  choice.value = usesLocalZone() ? 'local' : 'utc';
  showZoneLabels();
  choice.addEventListener('change', () => {
    localStorage.setItem(ZONE_KEY, choice.value === 'local' ? 'local' : 'utc');
    showZoneLabels();
    for (const redraw of listeners) {
      redraw();
    }
  });
}

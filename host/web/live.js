// Live pages for the shell at "/": a "Live" switch in the page header; while
// it is on, the page is visible and no form field has focus, the page is
// rendered again every few seconds where the reader left it, so tables,
// charts and the flame graph move as the host works. The choice is kept in
// the browser for the next visit.
'use strict';

const LIVE_INTERVAL_MS = 3000;
const LIVE_KEY = 'qv-live';

function liveOn() {
  return localStorage.getItem(LIVE_KEY) === '1';
}

function editing() {
  const field = document.activeElement;
  return field !== null && field.matches('input, select, textarea') && field.id !== 'qv-live';
}

// The switch goes into the header of every page the shell shows.
function addLiveSwitch() {
  const header = document.querySelector('header.server');
  if (header === null || header.querySelector('#qv-live') !== null) return;
  const label = document.createElement('label');
  label.className = 'live volatile';  // a control, not the page's text
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'qv-live';
  box.checked = liveOn();
  box.addEventListener('change', () => {
    localStorage.setItem(LIVE_KEY, box.checked ? '1' : '0');
    box.blur();
  });
  label.append(box, ' Live');
  header.appendChild(label);
}

new MutationObserver(addLiveSwitch).observe(document.documentElement, { childList: true, subtree: true });

setInterval(() => {
  if (!liveOn() || document.visibilityState !== 'visible' || editing()) return;
  if (!window.qvShell || !document.documentElement.dataset.rendered) return;
  window.qvShell.rerender({ keepScroll: true });
}, LIVE_INTERVAL_MS);

// The console for browsers without native XSLT: the page named after "#" is
// fetched as the XML the console writes and rendered with /shared.xsl by a
// JavaScript XSLT 1.0 engine. Links and forms move the "#", so the back
// button and bookmarks work; action links (enable, reset) are fetched and the
// page shown again.
'use strict';

const DEFAULT_PAGE = '/memory';
let stylesheet = null;
let rendering = 0;

function currentPage() {
  const target = decodeURIComponent(location.hash.slice(1));
  return target.startsWith('/') ? target : DEFAULT_PAGE;
}

async function loadStylesheet() {
  if (stylesheet === null) {
    const text = await (await fetch('/shared.xsl')).text();
    stylesheet = new XsltProcessor.XmlParser().xmlParse(text);
  }
  return stylesheet;
}

// Replaces the document's title, style and body with the rendered page.
function show(html) {
  const page = new DOMParser().parseFromString(html, 'text/html');
  document.title = page.title;
  for (const old of document.head.querySelectorAll('style')) old.remove();
  for (const style of page.head.querySelectorAll('style')) document.head.appendChild(style);
  document.body.replaceChildren(...page.body.childNodes);
}

function showError(text) {
  const message = document.createElement('p');
  message.className = 'error';
  message.textContent = text;
  document.body.replaceChildren(message);
}

async function render() {
  const ticket = ++rendering;
  const path = currentPage();
  try {
    const response = await fetch(path, { credentials: 'same-origin' });
    const text = await response.text();
    if (!response.ok || !/^\s*<\?xml/.test(text)) {
      if (ticket === rendering) showError(path + ': ' + response.status + ' ' + response.statusText);
      return;
    }
    const xslt = new XsltProcessor.Xslt({ outputMethod: 'html' });
    const html = await xslt.xsltProcess(new XsltProcessor.XmlParser().xmlParse(text), await loadStylesheet());
    if (ticket === rendering) {
      show(html);
      window.scrollTo(0, 0);
      document.documentElement.dataset.rendered = path;
    }
  } catch (error) {
    if (ticket === rendering) showError(path + ': ' + error);
  }
}

function go(target) {
  const hash = '#' + target;
  if (location.hash === hash) render();
  else location.hash = hash;
}

document.addEventListener('click', async (event) => {
  const link = event.target.closest('a[href]');
  if (!link || link.target || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const href = link.getAttribute('href');
  if (!href.startsWith('/')) return;
  event.preventDefault();
  if (link.classList.contains('action')) {
    await fetch(href, { credentials: 'same-origin', redirect: 'manual' });
    render();
  } else {
    go(href);
  }
});

document.addEventListener('submit', async (event) => {
  const form = event.target;
  const action = form.getAttribute('action') || currentPage().split('?')[0];
  event.preventDefault();
  const data = new FormData(form);
  if ((form.getAttribute('method') || 'get').toLowerCase() === 'get') {
    go(action + '?' + new URLSearchParams(data).toString());
  } else {
    await fetch(action, { method: 'POST', body: new URLSearchParams(data), credentials: 'same-origin' });
    render();
  }
});

window.addEventListener('hashchange', render);
window.addEventListener('DOMContentLoaded', render);

// Shows the current page again, for pages that refresh themselves; with
// keepScroll the reader stays where they were on the page.
window.qvShell = {
  async rerender({ keepScroll = false } = {}) {
    const x = window.scrollX;
    const y = window.scrollY;
    await render();
    if (keepScroll) window.scrollTo(x, y);
  },
};

// The console for browsers without native XSLT: the page named after "#" is
// fetched as the XML the console writes and rendered with /shared.xsl by a
// JavaScript XSLT 1.0 engine. Links and forms move the "#", so the back
// button and bookmarks work; action links (enable, reset) are fetched and the
// page shown again.
//
// What the shell may do is bounded like the server's own pages:
// - the engine's result is turned into DOM nodes one by one, so every text of
//   a page stays text, as it does in the browser's own XSLT;
// - only local paths of this console are fetched (the server's rule for
//   redirect targets), so no other origin's document is ever rendered;
// - an address never changes state: a page that does (the server lists them
//   in every page) is shown as refused when the "#" names it, and only the
//   console's own action links, which carry its token, are fetched.
'use strict';

(function shell(global) {
  const DEFAULT_PAGE = '/memory';
  // A page that is always served, even before a login, and names the
  // state-changing pages.
  const ACTIONS_SOURCE = '/login';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const URL_ATTRIBUTES = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'background', 'poster']);
  const DROPPED_ELEMENTS = new Set(['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'base', 'meta',
    'link', 'template']);
  const ELEMENT = 1;
  const ATTRIBUTE = 2;
  const TEXT = 3;
  const CDATA = 4;

  // The server's is_local_path: one leading '/', no '/' or '\' right after
  // it, no '\' and no control character anywhere (browsers drop tabs and
  // line breaks from addresses, which would join "/\t/host" into "//host").
  function isLocalPath(text) {
    if (typeof text !== 'string' || text[0] !== '/' || text[1] === '/' || text[1] === '\\') return false;
    for (const character of text) {
      const code = character.codePointAt(0);
      if (character === '\\' || code < 0x20 || code === 0x7f) return false;
    }
    return true;
  }

  // The path the server will look the page up by: dots resolved as the
  // browser will resolve them, escapes decoded as the server decodes them.
  function serverPath(target, origin) {
    try {
      return decodeURIComponent(new URL(target, origin).pathname);
    } catch {
      return null;
    }
  }

  // The target of an address's "#": the decoded text, '' when there is none,
  // null when it cannot be decoded.
  function hashTarget(hash) {
    try {
      return decodeURIComponent(hash.replace(/^#/, ''));
    } catch {
      return null;
    }
  }

  // Why a target named by an address must not be fetched, or null when it
  // may be. `actions` are the server's state-changing paths.
  function refusal(target, actions, origin) {
    if (!isLocalPath(target)) return 'is not a page of this console';
    const path = serverPath(target, origin);
    if (path === null || actions.includes(path)) return 'changes the state of the process; an address never does';
    return null;
  }

  if (typeof module !== 'undefined') module.exports = { isLocalPath, serverPath, hashTarget, refusal };
  if (typeof global.document === 'undefined') return;

  let stylesheet = null;
  let actions = null;
  let rendering = 0;

  async function loadStylesheet() {
    if (stylesheet === null) {
      const text = await (await fetch('/shared.xsl', { credentials: 'same-origin' })).text();
      stylesheet = new XsltProcessor.XmlParser().xmlParse(text);
    }
    return stylesheet;
  }

  function actionsOf(xmlText) {
    const parsed = new DOMParser().parseFromString(xmlText, 'text/xml');
    if (parsed.querySelector('parsererror')) return null;
    return [...parsed.querySelectorAll('server > actions > path')].map((path) => path.textContent);
  }

  async function loadActions() {
    if (actions === null) {
      const response = await fetch(ACTIONS_SOURCE, { credentials: 'same-origin' });
      const found = response.ok ? actionsOf(await response.text()) : null;
      if (found === null) throw new Error('the console did not name its actions');
      actions = found;
    }
    return actions;
  }

  function setAttribute(element, name, value) {
    const lower = name.toLowerCase();
    if (lower.startsWith('on')) return;
    if (URL_ATTRIBUTES.has(lower) && !isLocalPath(value)) return;
    try {
      element.setAttribute(name, value);
    } catch {
      // not a name an attribute may have: left out
    }
  }

  // One node of the engine's result as a DOM node (null for what a page
  // never holds: comments, scripts, frames).
  function toDom(node, inSvg) {
    if (node.nodeType === TEXT || node.nodeType === CDATA) return document.createTextNode(node.nodeValue ?? '');
    if (node.nodeType !== ELEMENT) return null;
    const name = node.nodeName;
    if (DROPPED_ELEMENTS.has(name.toLowerCase())) return null;
    const svg = inSvg || name === 'svg';
    let element;
    try {
      element = svg ? document.createElementNS(SVG_NS, name) : document.createElement(name);
    } catch {
      return null;
    }
    for (const child of node.childNodes) {
      if (child.nodeType === ATTRIBUTE) {
        setAttribute(element, child.nodeName, String(child.nodeValue ?? ''));
      } else {
        const made = toDom(child, svg);
        if (made !== null) element.appendChild(made);
      }
    }
    return element;
  }

  function childElement(node, name) {
    return (node?.childNodes ?? []).find((child) => child.nodeType === ELEMENT && child.nodeName === name);
  }

  function textOf(node) {
    if (node === undefined) return '';
    if (node.nodeType === TEXT || node.nodeType === CDATA) return node.nodeValue ?? '';
    return node.childNodes.filter((child) => child.nodeType !== ATTRIBUTE).map(textOf).join('');
  }

  // Replaces the document's title, style and body with the rendered page.
  function show(output) {
    const html = childElement(output, 'html');
    const head = childElement(html, 'head');
    const body = childElement(html, 'body');
    document.title = textOf(childElement(head, 'title'));
    for (const old of document.head.querySelectorAll('style')) old.remove();
    for (const style of (head?.childNodes ?? []).filter((child) => child.nodeName === 'style')) {
      const made = toDom(style, false);
      if (made !== null) document.head.appendChild(made);
    }
    const nodes = (body?.childNodes ?? []).filter((child) => child.nodeType !== ATTRIBUTE).map((child) =>
      toDom(child, false));
    document.body.replaceChildren(...nodes.filter((node) => node !== null));
  }

  function showMessage(text) {
    const message = document.createElement('p');
    message.className = 'error';
    message.textContent = text;
    const home = document.createElement('a');
    home.href = DEFAULT_PAGE;
    home.textContent = 'Overview';
    const line = document.createElement('p');
    line.append(home);
    document.body.replaceChildren(message, line);
  }

  function currentTarget() {
    const target = hashTarget(location.hash);
    return target === '' ? DEFAULT_PAGE : target;
  }

  async function render(options = {}) {
    const ticket = ++rendering;
    const target = currentTarget();
    const scroll = [window.scrollX, window.scrollY];
    try {
      const why = target === null ? 'cannot be read' : refusal(target, await loadActions(), location.origin);
      if (why !== null) {
        if (ticket === rendering) {
          showMessage(`${target ?? location.hash}: ${why}; it was not opened.`);
          document.documentElement.dataset.refused = target ?? '';
        }
        return;
      }
      const response = await fetch(target, { credentials: 'same-origin' });
      const text = await response.text();
      if (new URL(response.url).origin !== location.origin) throw new Error('answered from another origin');
      if (!response.ok || !/^\s*<\?xml/.test(text)) {
        if (ticket === rendering) showMessage(`${target}: ${response.status} ${response.statusText}`);
        return;
      }
      actions = actionsOf(text) ?? actions;
      const xslt = new XsltProcessor.Xslt({ outputMethod: 'html' });
      const input = new XsltProcessor.XmlParser().xmlParse(text);
      const output = await xslt.xsltProcessToDocument(input, await loadStylesheet());
      if (ticket !== rendering) return;
      show(output);
      if (options.keepScroll) window.scrollTo(scroll[0], scroll[1]);
      else window.scrollTo(0, 0);
      delete document.documentElement.dataset.refused;
      document.documentElement.dataset.rendered = target;
    } catch (error) {
      if (ticket === rendering) showMessage(`${target}: ${error}`);
    }
  }

  // Shows the current page again (a read-only page: the "#" never names an
  // action), by default where the reader was.
  function rerender(options = { keepScroll: true }) {
    return render(options);
  }

  function go(target) {
    const hash = '#' + encodeURI(target);
    if (location.hash === hash) render();
    else location.hash = hash;
  }

  document.addEventListener('click', async (event) => {
    const link = event.target.closest('a[href]');
    if (!link || link.target || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const href = link.getAttribute('href');
    if (!isLocalPath(href)) return;
    event.preventDefault();
    if (link.classList.contains('action')) {
      // A person acted on the console's own page: its link carries the token.
      await fetch(href, { credentials: 'same-origin', redirect: 'manual' });
      render();
    } else {
      go(href);
    }
  });

  document.addEventListener('submit', async (event) => {
    const form = event.target;
    const action = form.getAttribute('action') || (currentTarget() ?? DEFAULT_PAGE).split('?')[0];
    event.preventDefault();
    if (!isLocalPath(action)) return;
    const data = new FormData(form);
    if ((form.getAttribute('method') || 'get').toLowerCase() === 'get') {
      go(action + '?' + new URLSearchParams(data).toString());
    } else {
      await fetch(action, { method: 'POST', body: new URLSearchParams(data), credentials: 'same-origin' });
      render();
    }
  });

  global.qvShell = { rerender, isLocalPath };
  window.addEventListener('hashchange', () => render());
  window.addEventListener('DOMContentLoaded', () => render());
})(typeof window !== 'undefined' ? window : globalThis);

// The two scripts injected into browser tabs. The reader numbers what can be
// clicked or typed into with the attribute "data-tamo" and answers one JSON
// text; the actor finds an element by that number. Text cuts never leave
// half of a UTF-16 surrogate pair behind (the JSON writer would turn it into
// a lone escape that JSON readers refuse).
#include <array>

#include "tools/cua/web/web.h"
#include "util/json.h"

namespace tools::cua::web {
namespace {

// The texts given, one after the other, as one NUL-terminated array.
template <size_t... N>
constexpr auto join_js(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  for (std::string_view part : {std::string_view(parts, N - 1)...})
    for (char c : part) out[at++] = c;
  return out;
}

template <size_t N>
constexpr std::string_view view_of(const std::array<char, N>& text) {
  return {text.data(), N - 1};
}

// Shared by both scripts: whether a password field is shown anywhere the
// page's scripts reach, that is in the document, in open shadow roots and in
// same-origin frames at any depth (a web component's login form, a login
// frame); and the element that has the focus, followed into them.
constexpr char kPageDeepJs[] = R"JS(
  const deepRoots = () => {
    const out = [];
    const walk = (root) => {
      out.push(root);
      for (const e of root.querySelectorAll('*')) {
        if (e.shadowRoot) walk(e.shadowRoot);
        let inner = null;
        try {
          inner = e.contentDocument;  // null across origins
        } catch (_) {}
        if (inner) walk(inner);
      }
    };
    walk(document);
    return out;
  };
  const passwordShown = () => deepRoots().some((root) =>
    Array.from(root.querySelectorAll('input')).some((i) => i.type === 'password' && i.getClientRects().length > 0));
  const deepFocus = () => {
    let e = document.activeElement;
    for (;;) {
      let inner = null;
      try {
        inner = e && (e.shadowRoot ? e.shadowRoot.activeElement : e.contentDocument && e.contentDocument.activeElement);
      } catch (_) {}
      if (!inner) return e;
      e = inner;
    }
  };
)JS";

constexpr auto kReaderText = join_js("((mark) => {", kPageDeepJs, R"JS(
  const cut = (s, n) => {
    s = String(s);
    if (s.length <= n) return s;
    let t = s.slice(0, n);
    const c = t.charCodeAt(t.length - 1);
    if (c >= 0xD800 && c <= 0xDBFF) t = t.slice(0, -1);
    return t;
  };
  // The document these numbers belong to: an action checks for this mark.
  if (document.documentElement) document.documentElement.setAttribute('data-tamo-read', mark);
  for (const e of document.querySelectorAll('[data-tamo]')) e.removeAttribute('data-tamo');
  const sel = 'a[href],button,input:not([type=hidden]),textarea,select,summary,[role=button],[role=link],[role=tab],' +
    '[role=menuitem],[role=checkbox],[role=radio],[role=option],[role=switch],[role=combobox],[role=textbox],' +
    '[contenteditable=""],[contenteditable=true],[onclick]';
  const vw = window.innerWidth, vh = window.innerHeight;
  const items = [];
  for (const e of document.querySelectorAll(sel)) {
    if (items.length >= 220) break;
    const r = e.getBoundingClientRect();
    if (r.width < 2 || r.height < 2 || r.bottom < 0 || r.right < 0 || r.left > vw || r.top > 2 * vh) continue;
    const cs = getComputedStyle(e);
    if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) continue;
    const tag = e.tagName.toLowerCase();
    let text = e.getAttribute('aria-label') || e.innerText || e.getAttribute('title') || e.getAttribute('alt') || '';
    text = cut(String(text).trim().replace(/\s+/g, ' '), 80);
    if (!text) {
      const img = e.querySelector('img[alt]');
      if (img) text = cut(img.getAttribute('alt').trim(), 60);
    }
    if (!text && tag === 'a') text = cut(e.getAttribute('href') || '', 60);
    const n = items.length;
    e.setAttribute('data-tamo', String(n));
    const o = {n, tag};
    const role = e.getAttribute('role');
    if (role) o.role = role;
    if (text) o.text = text;
    if (tag === 'input') {
      o.type = e.type;
      if (e.placeholder) o.hint = cut(e.placeholder, 40);
      if (e.type === 'password') o.value = e.value ? '\u2022\u2022\u2022\u2022' : '';
      else if (e.type === 'checkbox' || e.type === 'radio') o.checked = e.checked;
      else o.value = cut(e.value, 80);
    } else if (tag === 'textarea') {
      o.value = cut(e.value, 120);
    } else if (tag === 'select') {
      const chosen = e.selectedIndex >= 0 ? e.options[e.selectedIndex] : null;
      o.value = chosen ? chosen.text : '';
      o.options = Array.from(e.options).slice(0, 20).map((x) => cut(x.text.trim(), 30));
    }
    if (e.isContentEditable && tag !== 'input' && tag !== 'textarea') o.editable = true;
    if (e.disabled === true) o.disabled = true;
    if (e === document.activeElement) o.focused = true;
    if (r.top > vh) o.below = true;
    if (tag === 'a') o.href = cut(e.href, 120);
    items.push(o);
  }
  const body = document.body ? document.body.innerText.replace(/\n{3,}/g, '\n\n') : '';
  return JSON.stringify({
    url: location.href,
    title: document.title,
    scroll: Math.round(window.scrollY),
    height: document.documentElement.scrollHeight,
    view: window.innerHeight,
    ready: document.readyState,
    items,
    text: cut(body, 5000),
    password: passwordShown(),
  });
})(READ_MARK))JS");

constexpr auto kActText = join_js("((p) => {", kPageDeepJs, R"JS(
  const answer = (o) => JSON.stringify(o);
  const root = document.documentElement;
  // Real input goes to the tab in front. A tab named by the call was given a
  // mark ("mark") and brought to the front; each run before the input checks
  // that the tab in front, where it runs, is the one that took the mark.
  const notFront = 'not_front: 这个标签页没能切到最前面，real 的点击和按键会落到别的标签页上，没有动（不带 real 再试）';
  if (p.action === 'mark') {
    if (!root) return answer({error: notFront});
    root.setAttribute('data-tamo-front', p.front);
    return answer({ok: true});
  }
  // After real input, in the tab in front: whether this is the document the
  // last check before the input marked and it was never left since; if not,
  // when it came to the front (its load, a prerender's activation, a
  // restore from the back-forward cache) and from which page.
  if (p.action === 'after') {
    const nav = performance.getEntriesByType('navigation')[0];
    let began = performance.timeOrigin + ((nav && nav.activationStart) || 0);
    for (const e of performance.getEntriesByType('back-forward-cache-restoration'))
      began = Math.max(began, performance.timeOrigin + e.startTime);
    const mine = !!root && typeof p.input === 'string' && root.getAttribute('data-tamo-input') === p.input;
    return answer({mine, url: location.href, began, referrer: document.referrer});
  }
  if (typeof p.front === 'string' && (!root || root.getAttribute('data-tamo-front') !== p.front))
    return answer({error: notFront});
  // Numbers read from another document (the tab was switched, or loaded
  // another page) must not be acted on, whatever this page numbered.
  const readFirst = '先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）';
  const read = p.read !== null && p.read !== undefined;
  if (read && (!root || root.getAttribute('data-tamo-read') !== p.read)) return answer({error: readFirst});
  // The document that passed the checks last before real input: marked, and
  // unmarked when it is left (for history too), so that afterwards the tab
  // in front can tell whether it is still this one.
  const markInput = () => {
    if (typeof p.input !== 'string' || !root) return;
    root.setAttribute('data-tamo-input', p.input);
    addEventListener('pagehide', () => root.removeAttribute('data-tamo-input'), {once: true});
  };
  const checked = () => ({url: location.href, origin: location.origin});
  // The guards judge the live page, in the same run that acts: the list of
  // the last read may be older than what the elements are now.
  // p.enter: the key is Enter as the browser will take it (the agent reads
  // the key text as the chord or page event it sends); p.space: the Space
  // key; p.edits: a real key that may type or delete.
  const loginForm = 'password_field: 这是登录表单，让用户自己登录';
  const noFill = 'password_field: 密码不替用户填——请他自己输入，好了告诉你';
  const hiddenFocus = 'hidden_focus: 输入焦点在页面脚本看不到的地方（别的网站的框架，或封闭的组件里），那里可能是密码框，' +
    'real 的按键没有按（要填字就先 read，再用 fill）';
  const isPassword = (e) => !!e && e.tagName === 'INPUT' && e.type === 'password';
  // A frame whose document these scripts cannot read (another origin's, a
  // sandboxed one, a plugin's): what it holds, a login form included, is unknown.
  const unreadable = (e) => {
    if (!e || !['IFRAME', 'FRAME', 'OBJECT', 'EMBED'].includes(e.tagName)) return false;
    try {
      return !e.contentDocument;
    } catch (_) {
      return true;
    }
  };
  // The focus stops at an element that cannot hold it itself (it can carry
  // a shadow root, has no tabindex, is not editable): it is inside the
  // element's closed shadow root, which no script of the page can open. The
  // body is the active element with nothing focused too; then it does not
  // match :focus.
  const hostTags = ['article', 'aside', 'blockquote', 'body', 'div', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
    'header', 'main', 'nav', 'p', 'section', 'span'];
  const closedHost = (e) => {
    if (!e || e.shadowRoot || !(e.localName.includes('-') || hostTags.includes(e.localName))) return false;
    if (e.hasAttribute('tabindex') || e.isContentEditable || e !== deepFocus()) return false;
    return e !== document.body || e.matches(':focus');
  };
  const unknown = (e) => unreadable(e) || closedHost(e);
  const formOf = (t) => (t && (t.form || (t.closest && t.closest('form')))) || null;
  // A form's own control made by a web component whose shadow root is
  // closed: what it sends, a password included, is unknown.
  const hidesControls = (f) => !!f && Array.from(f.elements || []).some((c) => c.localName.includes('-') && !c.shadowRoot);
  // Enter where the focus is unknown may send a login form there.
  const enterRefused = (t) => {
    if (p.enter !== true) return null;
    const f = formOf(t);
    // Enter is sent with the tab's numbers when it has any: none, and a form here is unknown.
    if (!read && f) return readFirst;
    if (passwordShown() || hidesControls(f) || unknown(t)) return loginForm;
    return null;
  };
  const editRefused = (focus, target) => {
    if (p.edits !== true) return null;
    if (isPassword(focus) || isPassword(target)) return noFill;
    if (unknown(focus)) return hiddenFocus;
    return null;
  };
  // What a control says it does: its label as the reader builds it (a button
  // input shows its value), and each text it is named or shown by, each
  // looked at in its first 20 characters. A hit of p.words gives that text
  // back, for the grant to be asked.
  const fold = (s) => String(s || '').trim().replace(/\s+/g, ' ');
  const shown = (e) => (e.tagName === 'INPUT' && ['button', 'submit', 'reset'].includes(e.type) ? e.value : e.innerText);
  const sensitiveText = (e) => {
    if (!e || !e.getAttribute || !Array.isArray(p.words) || p.words.length === 0) return null;
    const named = [e.getAttribute('aria-label'), shown(e), e.getAttribute('title'), e.getAttribute('alt')];
    let label = fold(named.find((t) => t) || '').slice(0, 80);
    if (!label) {
      const img = e.querySelector('img[alt]');
      if (img) label = fold(img.getAttribute('alt')).slice(0, 60);
    }
    if (!label && e.tagName.toLowerCase() === 'a') label = (e.getAttribute('href') || '').slice(0, 60);
    for (const text of [label, ...named.map(fold)]) {
      const head = Array.from(text).slice(0, 20).join('').toLowerCase();
      if (text && p.words.some((w) => head.includes(w))) return text;
    }
    return null;
  };
  // What a key runs: Enter or Space on a button or link runs it; Enter in a
  // form sends the form as its default button would.
  const runsWhenPressed = (e) => !!e && e.getAttribute && (['BUTTON', 'A', 'SUMMARY'].includes(e.tagName) ||
    (e.tagName === 'INPUT' && ['button', 'submit', 'reset', 'image'].includes(e.type)) ||
    ['button', 'link', 'menuitem'].includes(e.getAttribute('role')));
  const defaultButton = (f) => (f && Array.from(f.elements || []).find((c) =>
    (c.tagName === 'BUTTON' && c.type === 'submit') || (c.tagName === 'INPUT' && ['submit', 'image'].includes(c.type)))) ||
    null;
  const keyRuns = (t) => {
    if (p.enter !== true && p.space !== true) return null;
    const own = runsWhenPressed(t) ? sensitiveText(t) : null;
    if (own !== null || p.enter !== true) return own;
    return sensitiveText(defaultButton(formOf(t)));
  };
  if (p.action === 'check') {
    // A real key goes where the focus is, into a frame too.
    const focus = deepFocus() || document.body;
    let target = null;
    if (p.edits === true && p.n !== null && p.n !== undefined)
      target = document.querySelector('[data-tamo="' + String(p.n) + '"]');
    const refused = enterRefused(focus) || editRefused(focus, target);
    if (refused) return answer({error: refused});
    const runs = keyRuns(focus);
    if (runs !== null) return answer({sensitive: runs});
    markInput();
    return answer({ok: true, ...checked()});
  }
  let el = null;
  if (p.n !== null && p.n !== undefined) {
    el = document.querySelector('[data-tamo="' + String(p.n) + '"]');
    if (!el) return answer({error: 'no_element: 没有编号 [' + p.n + ']（页面变了：先 read 一下，用新编号）'});
  }
  if (el && (p.action === 'click' || p.action === 'rect')) {
    const text = sensitiveText(el);
    if (text !== null) return answer({sensitive: text});
  }
  if (el && (p.action === 'fill' || (p.action === 'rect' && p.edits === true)) && isPassword(el))
    return answer({error: noFill});
  const centre = {block: 'center', inline: 'center'};
  if (p.action === 'rect') {
    el.scrollIntoView(centre);
    const r = el.getBoundingClientRect();
    const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
    // A real click lands on whatever is topmost at the point: it must be
    // this element or inside it, not a frame or element laid over it.
    const hit = Number.isFinite(cx) && Number.isFinite(cy) ? document.elementFromPoint(cx, cy) : null;
    markInput();
    return answer({
      x: window.screenX + (window.outerWidth - window.innerWidth) / 2 + cx,
      y: window.screenY + (window.outerHeight - window.innerHeight) + cy,
      covered: !hit || !(hit === el || el.contains(hit)),
      ...checked(),
    });
  }
  if (p.action === 'click') {
    el.scrollIntoView(centre);
    if (typeof el.focus === 'function') el.focus();
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup'])
      el.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, view: window}));
    el.click();
  } else if (p.action === 'fill') {
    el.scrollIntoView({block: 'center'});
    el.focus();
    const tag = el.tagName.toLowerCase();
    const fire = () => {
      el.dispatchEvent(new Event('input', {bubbles: true}));
      el.dispatchEvent(new Event('change', {bubbles: true}));
    };
    if (tag === 'select') {
      const opt = Array.from(el.options).find((o) => o.text.trim() === p.text || o.value === p.text);
      if (!opt) return answer({error: 'no_option: 没有这个选项'});
      el.value = opt.value;
      fire();
    } else if (el.isContentEditable) {
      document.execCommand('selectAll');
      document.execCommand('insertText', false, p.text);
    } else {
      const proto = tag === 'textarea' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, p.text);
      fire();
    }
  } else if (p.action === 'key') {
    const t = el || document.activeElement || document.body;
    const judged = el || deepFocus() || document.body;
    const refused = enterRefused(judged);
    if (refused) return answer({error: refused});
    const runs = keyRuns(judged);
    if (runs !== null) return answer({sensitive: runs});
    const codes = {Enter: 13, Escape: 27, Tab: 9, ArrowDown: 40, ArrowUp: 38, ArrowLeft: 37, ArrowRight: 39,
      Backspace: 8};
    const kc = codes[p.key] || 0;
    for (const type of ['keydown', 'keypress', 'keyup']) {
      const ev = new KeyboardEvent(type, {key: p.key, code: p.key, keyCode: kc, which: kc, bubbles: true,
        cancelable: true});
      Object.defineProperty(ev, 'keyCode', {get: () => kc});
      Object.defineProperty(ev, 'which', {get: () => kc});
      t.dispatchEvent(ev);
    }
    if (p.key === 'Enter' && t.form) {
      if (typeof t.form.requestSubmit === 'function') t.form.requestSubmit();
      else t.form.submit();
    }
  } else if (p.action === 'scroll') {
    let d = (p.pages || 1) * window.innerHeight * 0.85;
    if (p.direction === 'up') d = -d;
    if (el) el.scrollBy(0, d);
    else window.scrollBy(0, d);
  } else if (p.action === 'back') {
    history.back();
  } else {
    return answer({error: 'bad_action'});
  }
  return answer({ok: true});
})(PARAMS))JS");

}  // namespace

const std::string_view kPageReaderScript = view_of(kReaderText);
const std::string_view kPageActScript = view_of(kActText);

std::string reader_script(std::string_view mark) {
  std::string out(kPageReaderScript);
  out.replace(out.find("READ_MARK"), 9, util::dump(nlohmann::json(std::string(mark))));
  return out;
}

}  // namespace tools::cua::web

// The layout check of one rendered view, run inside the page through WebDriver's "execute script" in the window's
// own engine (WebKitGTK; window_layout.mjs). It is one self-contained function, so that a driver can send its
// source as it is.
//
// It reads the boxes of the text the user sees and names each fault:
//   clipped   a text cut by its box (overflow hidden or clipped) with more than an ellipsis's worth hidden, or an
//             ellipsis that leaves fewer than MIN_SHOWN characters of a longer text;
//   squeezed  a text wrapped to one word a line in a column too narrow for its words;
//   overlap   the text of one element drawn over the text or the field of another;
//   outside   a text beyond the right edge of the window.
// Each fault is { kind, what, detail } with `what` naming the element by its test id, role or classes and text.

export function layoutProbe() {
  const MIN_SHOWN = 16;
  const SLACK = 2;
  const problems = [];
  const vw = document.documentElement.clientWidth;

  const visible = (el) => {
    const s = getComputedStyle(el);
    if (s.visibility === "hidden" || s.display === "none") return false;
    // A box without ink (the hit cells over a painted list) shows nothing of its text.
    for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const name = (el) => {
    const text = (el.textContent || el.value || el.getAttribute("aria-label") || "").trim().replace(/\s+/g, " ").slice(0, 40);
    let where = el.tagName.toLowerCase();
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const id = e.getAttribute("data-testid");
      if (id) {
        where = `${id} ${where}`;
        break;
      }
    }
    const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `${where}${cls} «${text}»`;
  };
  // Inside a box that scrolls, a text out of its sight is scrolled away, not cut.
  const scrollsAway = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (/(auto|scroll)/.test(s.overflowX + s.overflowY)) return true;
    }
    return false;
  };

  // The elements that hold text themselves, and the form fields.
  const holders = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const el = n.parentElement;
    if (!el || seen.has(el) || el.closest("script,style,noscript,svg,canvas,option,[aria-hidden=true]")) continue;
    if (!visible(el)) continue;
    seen.add(el);
    holders.push(el);
  }
  const fields = [...document.querySelectorAll("input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden]),select,textarea")].filter(visible);

  // The box that cuts what overflows it on one axis, above the element: nothing shown beyond it, and no scrolling
  // on that axis reaches it.
  const cutBy = (el, axis) => {
    for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
      const o = getComputedStyle(e)[axis];
      if (o === "auto" || o === "scroll") return null;
      if (o === "hidden" || o === "clip") return e;
    }
    return null;
  };
  // The box whose ellipsis ends the text, between the text and the box that cuts it.
  const ellipsisOf = (el, cutter) => {
    for (let e = el; e; e = e.parentElement) {
      if (getComputedStyle(e).textOverflow === "ellipsis") return e;
      if (e === cutter) break;
    }
    return null;
  };

  for (const el of holders) {
    const s = getComputedStyle(el);
    const text = el.textContent.trim();
    const fontPx = parseFloat(s.fontSize) || 14;
    // Clipped: a box hides part of the text (its own, or one above it); an ellipsis is fair when it leaves enough.
    const own = (o) => o === "hidden" || o === "clip";
    const across = own(s.overflowX) ? el : cutBy(el, "overflowX");
    const down = own(s.overflowY) ? el : cutBy(el, "overflowY");
    const textRange = document.createRange();
    textRange.selectNodeContents(el);
    const rects = [...textRange.getClientRects()].filter((r) => r.width > 1);
    const ends = across && across.getBoundingClientRect();
    const foot = down && down.getBoundingClientRect();
    const cutAcross =
      !!ends && (across === el ? el.scrollWidth > el.clientWidth + SLACK : rects.some((r) => r.right > ends.right + SLACK || r.left < ends.left - SLACK));
    const cutDown = !!foot && rects.some((r) => r.bottom > foot.bottom + SLACK && r.top < foot.bottom);
    // A text clamped to two lines or more ends in an ellipsis of its own.
    const clamped = (e) => e && Number(getComputedStyle(e).webkitLineClamp) >= 2;
    if (cutAcross || (cutDown && !clamped(el) && !clamped(down))) {
      const dots = cutAcross && !cutDown ? ellipsisOf(el, across) : null;
      const shownChars = dots ? Math.floor(dots.clientWidth / (fontPx * 0.55)) : 0;
      if (!dots || (shownChars < MIN_SHOWN && text.length > shownChars))
        problems.push({
          kind: "clipped",
          what: name(el),
          detail: dots
            ? `${dots.clientWidth}px shows about ${shownChars} of ${text.length} characters`
            : `cut by ${name(cutAcross ? across : down).split(" «")[0]}`,
        });
    }
    // Squeezed: several lines, each holding about one word, in a column narrower than its longest words.
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    const words = text.split(/\s+/).filter(Boolean);
    if (words.length >= 3 && lines.size >= Math.max(3, words.length - 1) && el.getBoundingClientRect().width < fontPx * 7)
      problems.push({ kind: "squeezed", what: name(el), detail: `${words.length} words on ${lines.size} lines in ${Math.round(el.getBoundingClientRect().width)}px` });
    // Outside: beyond the right edge of the window, unless a scrolling box holds it.
    const box = el.getBoundingClientRect();
    if (box.right > vw + SLACK && !scrollsAway(el))
      problems.push({ kind: "outside", what: name(el), detail: `right edge ${Math.round(box.right)}px of ${vw}px` });
  }

  // Overlap: the text boxes of two elements, neither inside the other, cross by more than a sliver.
  const boxes = [];
  for (const el of holders) {
    const range = document.createRange();
    for (const child of el.childNodes) {
      if (child.nodeType !== Node.TEXT_NODE || !child.textContent.trim()) continue;
      range.selectNodeContents(child);
      for (const r of range.getClientRects()) if (r.width > 1 && r.height > 1) boxes.push({ el, r });
    }
  }
  for (const el of fields) boxes.push({ el, r: el.getBoundingClientRect() });
  // What of a box the user can see: inside the window and inside every ancestor that cuts or scrolls its content.
  const clipOf = (el) => {
    let c = { left: 0, top: 0, right: vw, bottom: document.documentElement.clientHeight };
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.overflowX === "visible" && st.overflowY === "visible") continue;
      const r = e.getBoundingClientRect();
      c = { left: Math.max(c.left, r.left), top: Math.max(c.top, r.top), right: Math.min(c.right, r.right), bottom: Math.min(c.bottom, r.bottom) };
    }
    return c;
  };
  const clips = new Map();
  for (const b of boxes) {
    if (!clips.has(b.el)) clips.set(b.el, clipOf(b.el));
    const c = clips.get(b.el);
    b.r = { left: Math.max(b.r.left, c.left), top: Math.max(b.r.top, c.top), right: Math.min(b.r.right, c.right), bottom: Math.min(b.r.bottom, c.bottom) };
  }
  const shown = boxes.filter((b) => b.r.right - b.r.left > 1 && b.r.bottom - b.r.top > 1);
  boxes.length = 0;
  boxes.push(...shown);
  const reported = new Set();
  // Only boxes on the same layer are compared: a menu, dialog or notice drawn above the page on purpose is not.
  const layer = (el) => el.closest("[role=dialog],[role=menu],[role=listbox],[role=tooltip],.notice-area,.dialog-backdrop,[data-layer]");
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el) || layer(a.el) !== layer(b.el)) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      // Line boxes may touch by their leading; glyphs cross when a quarter of the lower line is covered.
      const lower = Math.min(a.r.bottom - a.r.top, b.r.bottom - b.r.top);
      if (w <= SLACK || h <= Math.max(SLACK, lower / 4)) continue;
      const key = `${name(a.el)}|${name(b.el)}`;
      if (reported.has(key)) continue;
      reported.add(key);
      problems.push({ kind: "overlap", what: name(a.el), detail: `drawn over ${name(b.el)} (${Math.round(w)}×${Math.round(h)}px)` });
    }
  }
  return problems;
}

/** The probe as the body of a WebDriver "execute script" call: its faults are the script's return value. */
export function layoutProbeScript() {
  return `return (${layoutProbe.toString()})();`;
}

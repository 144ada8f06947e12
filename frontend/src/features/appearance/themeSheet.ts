// A theme's style sheet is adopted only after everything that could fetch or send is gone: @import and
// @font-face rules, and every declaration whose value holds url(, src( or image-set(. The text is parsed
// by a constructed sheet, which loads nothing while it is not adopted; the cleaning walks its rules.

/** True when a declaration's value could name a resource. */
export function fetchingValue(value: string): boolean {
  const v = value.toLowerCase().replace(/\\/g, "");
  return v.includes("url(") || v.includes("src(") || v.includes("image-set(");
}

/** The parts of the CSSOM the cleaning touches (a real CSSStyleSheet or a test double). */
export interface RuleList {
  readonly length: number;
  [index: number]: RuleLike;
}
export interface RuleLike {
  readonly type: number;
  readonly cssText: string;
  readonly style?: DeclarationsLike;
  readonly cssRules?: RuleList;
  deleteRule?(index: number): void;
}
export interface DeclarationsLike {
  readonly length: number;
  [index: number]: string;
  getPropertyValue(name: string): string;
  removeProperty(name: string): string;
}
export interface SheetLike {
  readonly cssRules: RuleList;
  deleteRule(index: number): void;
}

const IMPORT_RULE = 3;
const FONT_FACE_RULE = 5;

/** Cleans the rules in place (nested groups included); returns how many rules and declarations went. */
export function cleanRules(list: { readonly cssRules: RuleList; deleteRule(index: number): void }): number {
  let removed = 0;
  for (let i = list.cssRules.length - 1; i >= 0; i--) {
    const rule = list.cssRules[i]!;
    const atRuleThatFetches = !rule.style && !rule.cssRules && fetchingValue(rule.cssText);
    if (rule.type === IMPORT_RULE || rule.type === FONT_FACE_RULE || /^\s*@(import|font-face)\b/i.test(rule.cssText) || atRuleThatFetches) {
      list.deleteRule(i);
      removed++;
      continue;
    }
    if (rule.style) {
      for (let d = rule.style.length - 1; d >= 0; d--) {
        const name = rule.style[d]!;
        if (fetchingValue(rule.style.getPropertyValue(name))) {
          rule.style.removeProperty(name);
          removed++;
        }
      }
    }
    if (rule.cssRules && rule.deleteRule) removed += cleanRules(rule as { cssRules: RuleList; deleteRule(i: number): void });
  }
  return removed;
}

/** The whole sheet's text after cleaning; a last check drops any rule whose text still names a resource. */
export function sheetText(sheet: SheetLike): string {
  const parts: string[] = [];
  for (let i = 0; i < sheet.cssRules.length; i++) {
    const text = sheet.cssRules[i]!.cssText;
    if (!fetchingValue(text) && !/@(import|font-face)\b/i.test(text)) parts.push(text);
  }
  return parts.join("\n");
}

const THEME_STYLE_ID = "vornix-theme-sheet";
let adopted: CSSStyleSheet | null = null;

function canAdopt(doc: Document): boolean {
  return Array.isArray((doc as { adoptedStyleSheets?: unknown }).adoptedStyleSheets);
}

/** Puts the cleaned sheet on the page, replacing the previous theme's; "" removes it. */
export function adoptThemeSheet(cssText: string, doc: Document = document): void {
  removeThemeSheet(doc);
  if (!cssText.trim()) return;
  const sheet = new CSSStyleSheet();
  // replaceSync drops @import by itself; nothing of the sheet loads until it is adopted.
  sheet.replaceSync(cssText);
  cleanRules(sheet as unknown as SheetLike);
  if (canAdopt(doc)) {
    adopted = sheet;
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
    return;
  }
  const style = doc.createElement("style");
  style.id = THEME_STYLE_ID;
  style.textContent = sheetText(sheet as unknown as SheetLike);
  doc.head.appendChild(style);
}

export function removeThemeSheet(doc: Document = document): void {
  if (adopted && canAdopt(doc)) doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => s !== adopted);
  adopted = null;
  doc.getElementById(THEME_STYLE_ID)?.remove();
}

/** Colours a theme JSON names ("colors": {"accent": "#…"}) as custom properties; values that fetch are ignored. */
export function themeColours(packJson: string): Record<string, string> {
  let doc: unknown;
  try {
    doc = JSON.parse(packJson);
  } catch {
    return {};
  }
  const colours = (doc as { colors?: unknown })?.colors;
  const out: Record<string, string> = {};
  if (!colours || typeof colours !== "object") return out;
  for (const [key, value] of Object.entries(colours as Record<string, unknown>)) {
    if (typeof value !== "string" || !/^[a-z0-9-]+$/i.test(key) || fetchingValue(value) || /[;{}]/.test(value)) continue;
    out[`--${key}`] = value;
  }
  return out;
}

import { describe, expect, it } from "vitest";
import { cleanRules, fetchingValue, sheetText, themeColours, type RuleLike, type SheetLike } from "./themeSheet";

// A CSSOM stand-in: style rules with declarations, at-rules as text, groups with nested rules.
class FakeStyle {
  props: [string, string][];
  constructor(props: [string, string][]) {
    this.props = props;
  }
  get length() {
    return this.props.length;
  }
  [index: number]: string;
  getPropertyValue(name: string) {
    return this.props.find(([n]) => n === name)?.[1] ?? "";
  }
  removeProperty(name: string) {
    this.props = this.props.filter(([n]) => n !== name);
    return "";
  }
}
function style(props: [string, string][]) {
  const s = new FakeStyle(props);
  return new Proxy(s, { get: (t, k) => (typeof k === "string" && /^\d+$/.test(k) ? t.props[Number(k)]?.[0] : Reflect.get(t, k)) });
}
function group(rules: RuleLike[]): RuleLike & SheetLike {
  const list = { rules };
  return {
    type: 4,
    get cssText() {
      return rules.map((r) => r.cssText).join(" ");
    },
    get cssRules() {
      return Object.assign([...list.rules], { length: list.rules.length });
    },
    deleteRule(i: number) {
      list.rules.splice(i, 1);
    },
  } as RuleLike & SheetLike;
}
function styleRule(selector: string, props: [string, string][]): RuleLike {
  const s = style(props);
  return {
    type: 1,
    style: s,
    get cssText() {
      return `${selector} { ${s.props.map(([n, v]) => `${n}: ${v};`).join(" ")} }`;
    },
  };
}
const atRule = (type: number, text: string): RuleLike => ({ type, cssText: text });

describe("theme sheet cleaning", () => {
  it("drops every rule and declaration that could fetch, keeps the colours", () => {
    const media = group([styleRule(".a", [["background-image", "url(http://x/y.png)"], ["color", "red"]])]);
    const sheet = group([
      atRule(3, '@import url("http://x/a.css");'),
      atRule(5, "@font-face { font-family: X; src: url(x.woff2); }"),
      styleRule(":root", [["--accent", "#123456"], ["--bg", "url(http://x/bg)"]]),
      styleRule("body", [["background-image", 'image-set("a.png" 1x)'], ["cursor", "URL(x.cur), auto"], ["margin", "0"]]),
      styleRule("li", [["list-style-image", "u\\rl(x)"]]),
      atRule(1000, "@counter-style x { symbols: url(a.svg); }"),
      media,
    ]);
    const removed = cleanRules(sheet);
    expect(removed).toBe(8);
    const text = sheetText(sheet);
    expect(text).toContain("--accent: #123456");
    expect(text).toContain("margin: 0");
    expect(text).toContain("color: red");
    expect(text.toLowerCase()).not.toMatch(/url\(|src\(|image-set\(|@import|@font-face/);
  });

  it("recognises the fetching forms", () => {
    const cases: [string, boolean][] = [
      ["url(x)", true],
      ["URL( 'x' )", true],
      ['image-set("a.png" 1x)', true],
      ["src(x)", true],
      ["u\\72l(x)", false],
      ["#fff", false],
      ["linear-gradient(red, blue)", false],
    ];
    for (const [value, fetches] of cases) expect(fetchingValue(value), value).toBe(fetches);
  });

  it("takes only safe colours from the theme JSON", () => {
    expect(themeColours('{"colors":{"accent":"#ff0000","bg":"url(http://x)","bad key":"#000","x":"red;}","n":3}}')).toEqual({
      "--accent": "#ff0000",
    });
    expect(themeColours("not json")).toEqual({});
    expect(themeColours('{"name":"x"}')).toEqual({});
  });
});

import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { markdownToHtml } from "./markdownToHtml";

describe("markdownToHtml", () => {
  it.each([
    ["an HTML tag stays text", "Use <b>bold</b> & 'quotes' \"here\"", "Use &lt;b&gt;bold&lt;/b&gt; &amp; &#39;quotes&#39; &quot;here&quot;"],
    ["headings from the top level", "# A\n## B\n### C", "<h1>A</h1><br/><h2>B</h2><br/><h3>C</h3>"],
    ["a heading needs its blank", "#A", "#A"],
    ["strong then em", "**bold** and *soft*", "<strong>bold</strong> and <em>soft</em>"],
    ["a list item from an asterisk line without another asterisk", "* item", "<li>item</li>"],
    ["emphasis from the first asterisk when a pair follows", "* item *x* y", "<em> item </em>x* y"],
    ["a dash list item", "- one\n- two", "<li>one</li><br/><li>two</li>"],
    ["a numbered list item", "12. done", "<li>done</li>"],
    ["a number without the blank is text", "12.done", "12.done"],
    ["emphasis stays on one line", "*a\nb*", "*a<br/>b*"],
    ["inline code", "run `npm ci` now", "run <code>npm ci</code> now"],
    ["empty backticks are text", "a `` b", "a `` b"],
    ["a fenced block drops its language", "```ts\nconst a = 1;\n```", "<pre><code>const a = 1;<br/></code></pre>"],
    ["a fenced block keeps converted asterisks", "```\n*x*\n```", "<pre><code><em>x</em><br/></code></pre>"],
    ["an https link", "[docs](https://example.invalid/a?b=1)", '<a href="https://example.invalid/a?b=1" target="_blank">docs</a>'],
    ["an http link", "[x](HTTP://h)", '<a href="HTTP://h" target="_blank">x</a>'],
    ["another scheme stays as written", "[x](ftp://h/f)", "[x](ftp://h/f)"],
    ["a relative target stays as written", "[x](/local)", "[x](/local)"],
    ["two paragraphs", "First.\n\nSecond.", "First.</p><p>Second."],
    ["a line break", "a\nb", "a<br/>b"],
  ])("%s", (_, markdown, html) => {
    expect(markdownToHtml(markdown)).toBe(html);
  });

  // A line is what lies between two line feeds; other line breaks are text within a line.
  it.each([
    ["a carriage return", "\r"],
    ["a line separator", "\u2028"],
    ["a paragraph separator", "\u2029"],
  ])("%s neither begins nor ends a line", (_, brk) => {
    expect(markdownToHtml(`a${brk}# b`)).toBe(`a${brk}# b`);
    expect(markdownToHtml(`a${brk}- b`)).toBe(`a${brk}- b`);
    expect(markdownToHtml(`a${brk}2. b`)).toBe(`a${brk}2. b`);
    expect(markdownToHtml(`- a${brk}b`)).toBe(`<li>a${brk}b</li>`);
    expect(markdownToHtml(`## a${brk}b`)).toBe(`<h2>a${brk}b</h2>`);
    expect(markdownToHtml(`**a${brk}b** *c${brk}d*`)).toBe(`<strong>a${brk}b</strong> <em>c${brk}d</em>`);
  });

  it("starts the headings of notes one level lower", () => {
    expect(markdownToHtml("# A\n## B\n### C", 2)).toBe("<h2>A</h2><br/><h3>B</h3><br/><h4>C</h4>");
  });
});

// A link target that the browser reads as an http or https address: it drops control characters
// and blanks around the target and tabs and line breaks inside it before it reads the scheme, and
// a target that does not parse as an address at all leads nowhere.
function isWebLink(href: string): boolean {
  const cleaned = href.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
  if (!/^https?:/i.test(cleaned)) return false;
  let protocol: string;
  try {
    protocol = new URL(cleaned, "tavelo-page://page.invalid/").protocol;
  } catch {
    return true;
  }
  return protocol === "http:" || protocol === "https:";
}

// What the converter's output turns into in a document: nothing may run and nothing may load.
const ALLOWED_TAGS = new Set(["h1", "h2", "h3", "h4", "strong", "em", "pre", "code", "li", "a", "p", "br"]);

function liveParts(html: string): string[] {
  const doc = new DOMParser().parseFromString(`<!doctype html><body><div id="out">${html}</div>`, "text/html");
  const found: string[] = [];
  const out = doc.getElementById("out");
  if (out === null) return ["the output closed its container"];
  for (const element of Array.from(out.querySelectorAll("*"))) {
    const tag = element.tagName.toLowerCase();
    if (!ALLOWED_TAGS.has(tag)) found.push(`element ${tag}`);
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase();
      if (tag === "a" && name === "target" && attribute.value === "_blank") continue;
      if (tag === "a" && name === "href" && isWebLink(attribute.value)) continue;
      found.push(`attribute ${name}="${attribute.value}" on ${tag}`);
    }
  }
  if (doc.body.children.length !== 1) found.push("markup outside the container");
  return found;
}

const XSS_CORPUS = [
  "<script>alert(1)</script>",
  "<img src=x onerror=alert(1)>",
  '<a href="javascript:alert(1)">x</a>',
  "<svg onload=alert(1)>",
  "<iframe src=javascript:alert(1)></iframe>",
  "[click](javascript:alert(1))",
  "[click](JaVaScRiPt:alert(1))",
  "[click]( javascript:alert(1))",
  "[click](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
  "[click](vbscript:msgbox(1))",
  "[click](&#106;avascript:alert(1))",
  "[click](&#x6A;avascript:alert(1))",
  "[x](https://ok.invalid\" onmouseover=\"alert(1))",
  "[x](https://ok.invalid' onmouseover='alert(1))",
  "[x](https://ok.invalid onclick=alert(1))",
  "[<img src=x onerror=alert(1)>](https://ok.invalid)",
  "[**x**](https://a.invalid)\" onclick=\"alert(1)",
  "&lt;script&gt;alert(1)&lt;/script&gt;",
  "&#60;script&#62;alert(1)&#60;/script&#62;",
  "`<script>alert(1)</script>`",
  "```html\n<script>alert(1)</script>\n```",
  "# <img src=x onerror=alert(1)>",
  "* <b onmouseover=alert(1)>x</b>",
  "**<style>body{display:none}</style>**",
  "</div><script>alert(1)</script>",
  "<!--<script>alert(1)//-->",
  "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
  "[a](https://x.invalid)[b](javascript:alert(1))",
  "[a]([b](https://x.invalid) onclick=alert(1))",
  "<<script>script>alert(1)<</script>/script>",
  "\"><script>alert(1)</script>",
  "<a href=\"https://ok.invalid\" onclick=\"alert(1)\">x</a>",
];

describe("markdownToHtml against markup in the text", () => {
  it.each(XSS_CORPUS)("%s yields nothing live", (markdown) => {
    expect(liveParts(markdownToHtml(markdown))).toEqual([]);
    expect(liveParts(markdownToHtml(markdown, 2))).toEqual([]);
  });

  it("the text of a tag is shown as written", () => {
    const doc = new DOMParser().parseFromString(markdownToHtml("<script>alert(1)</script>"), "text/html");
    expect(doc.body.textContent).toBe("<script>alert(1)</script>");
  });

  it("arbitrary mixtures of markdown and markup yield nothing live", () => {
    const pieces = fc.constantFrom(
      "<", ">", "\"", "'", "&", "#", "=", " ", "\n", "*", "**", "`", "```", "[", "]", "(", ")", "- ", "1. ",
      "# ", "## ", "script", "img", "src=x", "onerror=", "onclick=", "alert(1)", "javascript:", "https://a.invalid",
      "http:", "&#106;", "&#x3C;", "/", "a", "svg", "style",
    );
    fc.assert(
      fc.property(fc.array(pieces, { maxLength: 40 }), fc.constantFrom(1, 2), (parts, level) => {
        expect(liveParts(markdownToHtml(parts.join(""), level))).toEqual([]);
      }),
      { numRuns: 300 },
    );
  });

  it("arbitrary text, in any code units, yields nothing live", () => {
    const text = fc.oneof(
      fc.string({ unit: "binary", maxLength: 80 }),
      fc.string({ unit: "grapheme-ascii", maxLength: 80 }),
      fc.array(fc.constantFrom("<", ">", "&", "\"", "'", "*", "`", "[", "](", ")", "\n", "#", "- ", "=", "/"), {
        maxLength: 60,
      }).map((parts) => parts.join("")),
    );
    fc.assert(
      fc.property(text, fc.constantFrom(1, 2), (markdown, level) => {
        expect(liveParts(markdownToHtml(markdown, level))).toEqual([]);
      }),
      { numRuns: 500 },
    );
  });

  it("a link is made only for an http or https target", () => {
    const scheme = fc.constantFrom(
      "https://", "http://", "HTTPS://", "http:", "javascript:", "JavaScript:", " javascript:", "\tjavascript:",
      "java\tscript:", "data:", "vbscript:", "file:///", "//", "/", "#", "mailto:", "tavelo://", "ftp://",
      "&#104;ttps://", "https\u0000://", "",
    );
    const rest = fc.string({ unit: "grapheme-ascii", maxLength: 30 });
    const label = fc.string({ unit: "grapheme-ascii", minLength: 1, maxLength: 12 });
    fc.assert(
      fc.property(label, scheme, rest, (text, start, tail) => {
        const target = start + tail;
        const html = markdownToHtml(`[${text}](${target})`);
        expect(liveParts(html)).toEqual([]);
        const doc = new DOMParser().parseFromString(html, "text/html");
        for (const link of Array.from(doc.querySelectorAll("a"))) {
          expect(isWebLink(link.getAttribute("href") ?? "")).toBe(true);
          expect(link.getAttribute("target")).toBe("_blank");
        }
        if (!/^https?:/i.test(target)) expect(doc.querySelectorAll("a").length).toBe(0);
      }),
      { numRuns: 500 },
    );
  });
});

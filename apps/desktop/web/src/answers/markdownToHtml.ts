/**
 * Turns the small markdown subset of answers and session notes into HTML by a fixed sequence of
 * text replacements. The text is escaped first, so the only markup in the result is the markup
 * added here; links are made only for http and https targets.
 *
 * A line is the text between two line feeds: a carriage return or a Unicode line or paragraph
 * separator is part of its line, so the patterns below say `[^\n]` and `(^|\n)` rather than
 * using `.` and the multi-line flag, which treat those as line ends too.
 *
 * `topLevel` is the level of a "# " heading: 1 for answers, 2 for session notes.
 */
export function markdownToHtml(markdown: string, topLevel: number = 1): string {
  const h = (offset: number) => `h${topLevel + offset}`;
  return markdown
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;")
    .replace(/(^|\n)### ([^\n]*)/g, `$1<${h(2)}>$2</${h(2)}>`)
    .replace(/(^|\n)## ([^\n]*)/g, `$1<${h(1)}>$2</${h(1)}>`)
    .replace(/(^|\n)# ([^\n]*)/g, `$1<${h(0)}>$2</${h(0)}>`)
    .replace(/\*\*([^\n]+?)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^\n]+?)\*/g, "<em>$1</em>")
    .replace(/```\w*\n([\s\S]*?)```/g, "<pre><code>$1</code></pre>")
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/(^|\n)[-*] ([^\n]*)/g, "$1<li>$2</li>")
    .replace(/(^|\n)\d+\. ([^\n]*)/g, "$1<li>$2</li>")
    .replace(/\[([^\]]+)\]\(([^)\n]+)\)/g, (whole: string, text: string, target: string) =>
      /^https?:/i.test(target) ? `<a href="${target}" target="_blank">${text}</a>` : whole,
    )
    .replace(/\n\n/g, "</p><p>")
    .replace(/\n/g, "<br/>");
}

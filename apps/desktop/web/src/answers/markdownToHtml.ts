/**
 * Turns the small markdown subset of answers and session notes into HTML by a fixed sequence of
 * text replacements. The text is escaped first, so the only markup in the result is the markup
 * added here; links are made only for http and https targets.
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
    .replace(/^### (.*)$/gm, `<${h(2)}>$1</${h(2)}>`)
    .replace(/^## (.*)$/gm, `<${h(1)}>$1</${h(1)}>`)
    .replace(/^# (.*)$/gm, `<${h(0)}>$1</${h(0)}>`)
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/\*(.+?)\*/g, "<em>$1</em>")
    .replace(/```\w*\n([\s\S]*?)```/g, "<pre><code>$1</code></pre>")
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/^[-*] (.*)$/gm, "<li>$1</li>")
    .replace(/^\d+\. (.*)$/gm, "<li>$1</li>")
    .replace(/\[([^\]]+)\]\(([^)\n]+)\)/g, (whole: string, text: string, target: string) =>
      /^https?:/i.test(target) ? `<a href="${target}" target="_blank">${text}</a>` : whole,
    )
    .replace(/\n\n/g, "</p><p>")
    .replace(/\n/g, "<br/>");
}

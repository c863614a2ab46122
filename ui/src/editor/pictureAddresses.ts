// The addresses of the pictures a Markdown text shows: Markdown images, with the address bare or in
// angle brackets, and HTML img tags.
const MARKDOWN_PICTURE = /(!\[(?:[^\]\\\n]|\\.)*\]\(\s*)(<[^>\n]*>|[^\s)]+)/g;
const HTML_PICTURE = /(<img\b[^>]*?\bsrc\s*=\s*)(["'])([^"']*)\2/gi;

export function pictureAddresses(markdown: string): string[] {
  const found: string[] = [];
  for (const m of markdown.matchAll(MARKDOWN_PICTURE)) found.push(m[2].replace(/^<([\s\S]*)>$/, "$1"));
  for (const m of markdown.matchAll(HTML_PICTURE)) found.push(m[3]);
  return found;
}

export function replacePictureAddresses(markdown: string, to: (address: string) => string | null): string {
  return markdown
    .replace(MARKDOWN_PICTURE, (whole, lead: string, dest: string) => {
      const bracketed = dest.startsWith("<") && dest.endsWith(">");
      const next = to(bracketed ? dest.slice(1, -1) : dest);
      if (next === null) return whole;
      return lead + (bracketed ? `<${next}>` : next);
    })
    .replace(HTML_PICTURE, (whole, lead: string, quote: string, src: string) => {
      const next = to(src);
      return next === null ? whole : `${lead}${quote}${next}${quote}`;
    });
}

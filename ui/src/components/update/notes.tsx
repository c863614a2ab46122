import type { ReactNode } from "react";

export type NoteBlock = { kind: "heading" | "item" | "paragraph"; text: string };

// Release notes as plain text: "## " heads a section, "- " or "* " starts an item, any other
// non-blank line is a paragraph of its own. Never HTML.
export function parseNotes(notes: string): NoteBlock[] {
  const blocks: NoteBlock[] = [];
  for (const line of notes.split("\n")) {
    if (line.startsWith("## ")) blocks.push({ kind: "heading", text: line.slice(3) });
    else if (line.startsWith("- ") || line.startsWith("* ")) blocks.push({ kind: "item", text: line.slice(2) });
    else if (line.trim() !== "") blocks.push({ kind: "paragraph", text: line });
  }
  return blocks;
}

export function ReleaseNotes({ notes }: { notes: string }) {
  const out: ReactNode[] = [];
  let items: string[] = [];
  const flush = () => {
    if (items.length) {
      out.push(
        <ul key={`ul${out.length}`}>
          {items.map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>,
      );
      items = [];
    }
  };
  for (const b of parseNotes(notes)) {
    if (b.kind === "item") {
      items.push(b.text);
      continue;
    }
    flush();
    out.push(b.kind === "heading" ? <h4 key={out.length}>{b.text}</h4> : <p key={out.length}>{b.text}</p>);
  }
  flush();
  return <>{out}</>;
}

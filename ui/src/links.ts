import table from "./links.json";

// The product's own addresses, from the table the tray menu is built from too, so both agree.
export type LinkId = "website" | "manual" | "mcp" | "issue_github" | "issue_gitee";
export const LINK_TABLE: readonly { id: string; label: string; url: string }[] = table;

function url(id: LinkId): string {
  const entry = LINK_TABLE.find((l) => l.id === id);
  if (!entry) throw new Error(`link table lacks ${id}`);
  return entry.url;
}

export const LINKS = {
  githubIssues: url("issue_github"),
  giteeIssues: url("issue_gitee"),
  website: url("website"),
  manual: url("manual"),
  mcpServer: url("mcp"),
};

// Download pages of the fingerprint browsers the browser card points to.
export const FINGERPRINT_BROWSER_LINKS = {
  fingerprintChromium: "https://quorvane.app/docs/fingerprint-browsers#fingerprintchromium",
  cloakBrowser: "https://quorvane.app/docs/fingerprint-browsers#cloakbrowser",
};

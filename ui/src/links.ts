// The product's own addresses behind help buttons and the rail's AI action.
export const LINKS = {
  githubIssues: "https://github.com/quorvane/quorvane/issues",
  giteeIssues: "https://gitee.com/quorvane/quorvane/issues",
  website: "https://quorvane.app",
  manual: "https://quorvane.app/docs",
  mcpServer: "https://github.com/quorvane/quorvane-mcp",
};

// Download pages of the fingerprint browsers the browser card points to.
export const FINGERPRINT_BROWSER_LINKS = {
  fingerprintChromium: "https://quorvane.app/docs/fingerprint-browsers#fingerprintchromium",
  cloakBrowser: "https://quorvane.app/docs/fingerprint-browsers#cloakbrowser",
};

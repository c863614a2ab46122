// The product's own addresses behind help buttons and the rail's AI action.
export const LINKS = {
  githubIssues: "https://github.com/quorvane/quorvane/issues",
  giteeIssues: "https://gitee.com/quorvane/quorvane/issues",
  website: "https://quorvane.app",
  manual: "https://quorvane.app/docs",
  mcpServer: "https://github.com/quorvane/quorvane-mcp",
};

// Stores of other pages register here what a sign-out empties (accounts, proxies, articles,
// dashboard, publish wizard and records, categories). The sign-out runs them all.
const resets = new Map<string, () => void>();

// Bumped by every sign-out, so a reply that belongs to the signed-out session is dropped.
let session = 0;

export function registerSignOutReset(name: string, reset: () => void): void {
  resets.set(name, reset);
}

export function runSignOutResets(): void {
  session += 1;
  for (const reset of resets.values()) reset();
}

// Taken as a request goes out: whether its reply may still land, no sign-out having come between.
export function sameSession(): () => boolean {
  const mine = session;
  return () => mine === session;
}

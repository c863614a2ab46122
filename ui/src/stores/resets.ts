// Stores of other pages register here what a sign-out empties (accounts, proxies, articles,
// dashboard, publish wizard and records, categories). The sign-out runs them all.
const resets = new Map<string, () => void>();

export function registerSignOutReset(name: string, reset: () => void): void {
  resets.set(name, reset);
}

export function runSignOutResets(): void {
  for (const reset of resets.values()) reset();
}

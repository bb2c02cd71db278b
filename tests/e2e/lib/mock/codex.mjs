// Codex routes of the mock model server (filled in with the Codex provider).
export function codexRoutes() {
  return [];
}

// A place for drafts larger than local storage holds: the page's own database, kept with the
// web view's other site data.
export interface DraftVault {
  get(key: string): Promise<string | undefined>;
  put(key: string, text: string): Promise<void>;
  remove(key: string): Promise<void>;
}

const DB_NAME = "quorvane-drafts";
const STORE = "drafts";

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((ok, fail) => {
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
}

// Null where the page has no database (tests, a web view without site data).
export function browserVault(): DraftVault | undefined {
  if (typeof indexedDB === "undefined") return undefined;
  let db: Promise<IDBDatabase> | null = null;
  const open = () => {
    db ??= new Promise<IDBDatabase>((ok, fail) => {
      const r = indexedDB.open(DB_NAME, 1);
      r.onupgradeneeded = () => r.result.createObjectStore(STORE);
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    }).catch((e: unknown) => {
      db = null;
      throw e;
    });
    return db;
  };
  const run = async <T>(mode: IDBTransactionMode, op: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> => {
    const tx = (await open()).transaction(STORE, mode);
    const result = request(op(tx.objectStore(STORE)));
    if (mode === "readonly") return result;
    await new Promise<void>((ok, fail) => {
      tx.oncomplete = () => ok();
      tx.onerror = () => fail(tx.error);
      tx.onabort = () => fail(tx.error);
    });
    return result;
  };
  return {
    get: async (key) => {
      const v = await run("readonly", (s) => s.get(key));
      return typeof v === "string" ? v : undefined;
    },
    put: async (key, text) => void (await run("readwrite", (s) => s.put(text, key))),
    remove: async (key) => void (await run("readwrite", (s) => s.delete(key))),
  };
}

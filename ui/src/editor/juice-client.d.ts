// The browser build has the package's options but ships no types of its own.
declare module "juice/client" {
  interface JuiceOptions {
    inlinePseudoElements?: boolean;
    preserveImportant?: boolean;
    removeStyleTags?: boolean;
  }
  function juice(html: string, options?: JuiceOptions): string;
  export default juice;
}

// Shared entry for the interface's screens.
export { invoke, listen } from "./core";

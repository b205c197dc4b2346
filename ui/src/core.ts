// The framework core as one module: the component layer, its hooks and the
// JSX runtime. Every other module imports the framework from here (build.mjs
// maps "preact", "preact/hooks" and "preact/jsx-runtime" onto this file).
export * from "preact";
export * from "preact/hooks";
export { jsx, jsxs } from "preact/jsx-runtime";

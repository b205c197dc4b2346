// Its own small module: the two framework values the language context is
// built from, so the text layer loads beside the framework core.
export { createContext } from "preact";
export { useContext } from "preact/hooks";

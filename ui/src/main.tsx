import { render } from "preact";
import { App } from "./App";
import { I18nProvider } from "./lib/i18n";

const root = document.getElementById("root");
if (root) {
  render(
    <I18nProvider>
      <App />
    </I18nProvider>,
    root,
  );
}

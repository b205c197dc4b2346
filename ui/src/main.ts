import { invoke } from "./i18n";

function render(root: HTMLElement, installId: string | null): void {
  const main = document.createElement("main");
  main.className = "kesu-shell";
  const title = document.createElement("h1");
  title.textContent = "Kesu Meetings";
  main.append(title);
  if (installId !== null) {
    const id = document.createElement("p");
    id.className = "kesu-install-id";
    const label = document.createElement("span");
    label.textContent = "Installation ID";
    const code = document.createElement("code");
    code.textContent = installId;
    id.append(label, " ", code);
    main.append(id);
  }
  root.replaceChildren(main);
}

async function start(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) return;
  render(root, null);
  let installId: string | null = null;
  if (window.webkit?.messageHandlers?.ipc) {
    try {
      const v = await invoke<unknown>("ovel_install_id");
      installId = typeof v === "string" ? v : null;
    } catch {
      installId = null;
    }
  }
  render(root, installId);
}

void start();

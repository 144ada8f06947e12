import "./app/styles/features";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { shellClient } from "./shell/client";
import "./app/styles/theme.css";

// Connect before the first render so that events the back-end sends early find the client.
shellClient();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

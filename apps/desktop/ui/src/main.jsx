// The page of both windows: the main window shows MainView, the overlay window OverlayView.
import { render } from "preact";
import { windowLabel } from "./platform.js";
import { MainView } from "./views/MainView.jsx";
import { OverlayView } from "./views/OverlayView.jsx";
import "./styles/base.css";
import "./styles/connect.css";
import "./styles/session.css";
import "./styles/settings.css";
import "./styles/overlay.css";

const overlay = windowLabel() === "overlay";
if (overlay) document.documentElement.classList.add("overlay-mode");
render(overlay ? <OverlayView /> : <MainView />, document.getElementById("root"));

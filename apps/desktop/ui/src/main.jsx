// The page of both windows: the main window shows MainView, the overlay window OverlayView.
import { render } from "preact";
import { windowLabel } from "./platform.js";
import { MainView } from "./views/MainView.jsx";
import { OverlayView } from "./views/OverlayView.jsx";
import "./style.css";

const overlay = windowLabel() === "overlay";
if (overlay) document.documentElement.classList.add("overlay-mode");
render(overlay ? <OverlayView /> : <MainView />, document.getElementById("root"));

import { useEffect, useMemo } from "preact/hooks";
import { createController } from "../app/controller.js";
import { duckingActive, initialState } from "../app/initial.js";
import { useChangeEffect, useStore } from "../app/store.js";
import { readPrefs } from "../lib/prefs.js";
import { ConnectScreen } from "./ConnectScreen.jsx";
import { SessionScreen } from "./SessionScreen.jsx";

export function MainView() {
    const [s, store] = useStore(() => initialState(readPrefs()));
    const ctl = useMemo(() => createController(store), [store]);

    useEffect(() => {
        ctl.start();
        return () => ctl.stop();
    }, [ctl]);

    useChangeEffect(() => ctl.channelChanged(), [s.currentChannel]);
    useChangeEffect(() => ctl.overlayChanged(), [s.ovlOn, s.ovlPos, s.ovlSize]);
    useChangeEffect(() => {
        ctl.releaseCheck();
    }, [s.storeBuild]);
    const ducking = duckingActive(s);
    useEffect(() => ctl.duckingChanged(), [ducking, s.duckingSent]);

    return s.connected ? <SessionScreen s={s} ctl={ctl} /> : <ConnectScreen s={s} ctl={ctl} />;
}

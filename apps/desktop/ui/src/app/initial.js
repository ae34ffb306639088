// The main window's state at start: the stored preferences plus everything that lives only as
// long as the page.
import { addKnown } from "../lib/channels.js";

export function initialState(prefs) {
    return {
        ...prefs,
        connected: false,
        transmitting: false,
        roster: [],
        knownChannels: addKnown([], prefs.currentChannel),
        newChannelText: "",
        chatLog: [],
        logLine: "",
        notice: "",
        busy: false,
        session: null,
        linkOrCode: "",
        pinText: "",
        directLinkText: "",
        settingsOpen: false,
        settingsTab: "simple",
        devices: { inputs: [], outputs: [] },
        masterVolume: 100,
        peerVolumes: {},
        soundOff: false,
        muted: false,
        monitor: false,
        net: null,
        roomAudio: { gen: null, authority: false },
        keyGen: { gen: 1, at: 0 },
        rekeyBusy: false,
        reconnectBusy: false,
        signalingUp: true,
        selftest: null,
        selftestRunning: false,
        version: "",
        storeBuild: false,
        update: null,
        updateVisible: true,
        pttCapture: null,
        chanCapture: null,
        duckingSent: false,
    };
}

export const duckingActive = (s) =>
    !!s.duckOn && (!!s.transmitting || s.roster.some((r) => !r.you && r.speaking));

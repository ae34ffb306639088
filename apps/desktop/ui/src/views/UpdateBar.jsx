export function UpdateBar({ s, ctl }) {
    if (!s.update || !s.updateVisible || s.storeBuild) return null;
    return (
        <div class="updbar" role="status">
            <div class="updhead">
                <b>{`⬆ Neue Version ${s.update.version} verfügbar`}</b>
                <button type="button" class="xbtn" title="Schließen" onClick={ctl.dismissUpdate}>
                    ×
                </button>
            </div>
            <div class="updnotes">{s.update.notes}</div>
            <div class="updbtns">
                <button type="button" class="primary" onClick={ctl.download}>
                    Herunterladen
                </button>
                <button type="button" onClick={ctl.dismissUpdate}>
                    Später
                </button>
            </div>
        </div>
    );
}

import { useEffect, useState } from "react";
import { Button, Dialog } from "../../shared/ui";
import { invoke } from "../../shell/client";

/** After an update, once: says which version now runs; closing it marks the changelog as seen. */
export function ChangelogNotice() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    invoke("should_show_changelog_cmd").then(
      (v) => alive && setVersion(v),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  if (!version) return null;
  const close = () => {
    setVersion(null);
    void invoke("dismiss_changelog_cmd", { version }).catch(() => {});
    void invoke("acknowledge_version_run_cmd").catch(() => {});
  };
  return (
    <Dialog title={`Vornix se actualizó a ${version}`} testId="updates-changelog-dialog" onClose={close}>
      <p className="dialog-lead">Ya estás usando la versión {version}. Las novedades están en Ajustes → Vornix Update.</p>
      <div className="dialog-actions">
        <Button variant="primary" onClick={close} data-testid="updates-changelog-close">
          Entendido
        </Button>
      </div>
    </Dialog>
  );
}

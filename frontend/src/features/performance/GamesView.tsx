import { useEffect, useState } from "react";
import { Badge, Card, EmptyState } from "../../shared/ui";
import { invoke, listen } from "../../shell/client";
import { FOREGROUND_EVENT, type ForegroundProcess } from "./api";

export function GamesView() {
  const [fg, setFg] = useState<ForegroundProcess | null>(null);
  useEffect(() => {
    invoke("get_foreground_process_cmd").then(setFg, () => undefined);
    return listen<ForegroundProcess | null>(FOREGROUND_EVENT, setFg);
  }, []);
  return (
    <Card title="Programa en primer plano" icon="layout">
      {fg ? (
        <div data-testid="foreground-process">
          <p>
            <strong>{fg.window_title || fg.exe_name}</strong> ({fg.exe_name}, pid {fg.pid})
          </p>
          {fg.is_fullscreen ? <Badge tone="warning">Pantalla completa: animaciones en pausa</Badge> : <Badge>En ventana</Badge>}
        </div>
      ) : (
        <EmptyState title="No se sabe qué programa está delante" />
      )}
    </Card>
  );
}

import { useEffect, useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button } from "../../shared/ui";
import { invoke, listen } from "../../shell/client";
import { SHARE_REQUEST_EVENT, type ShareRequest } from "./api";

/** A listener of the party asks for the playing track: the host approves or declines each request. */
export function ShareRequestToast() {
  const { notify, reportError } = useNotices();
  const [requests, setRequests] = useState<ShareRequest[]>([]);

  useEffect(() => listen<ShareRequest>(SHARE_REQUEST_EVENT, (r) => setRequests((all) => [...all, r])), []);

  const answer = async (r: ShareRequest, approve: boolean) => {
    setRequests((all) => all.filter((x) => x.requestId !== r.requestId));
    try {
      if (approve) {
        const ready = await invoke("approve_share_request_cmd", { requestId: r.requestId });
        notify({ kind: "success", title: "Enlace listo", message: ready.trackTitle });
      } else {
        await invoke("decline_share_request_cmd", { requestId: r.requestId });
      }
    } catch (err) {
      reportError(err, "No se pudo compartir la pista");
    }
  };

  if (requests.length === 0) return null;
  return (
    <div className="share-requests" data-testid="share-requests">
      {requests.map((r) => (
        <div className="share-request" key={r.requestId} data-testid="share-request">
          <span>
            {r.requester} pide «{r.trackTitle}» de {r.trackArtist}
          </span>
          <Button size="sm" variant="primary" onClick={() => void answer(r, true)} data-testid="share-approve">
            Compartir
          </Button>
          <Button size="sm" onClick={() => void answer(r, false)} data-testid="share-decline">
            Rechazar
          </Button>
        </div>
      ))}
    </div>
  );
}

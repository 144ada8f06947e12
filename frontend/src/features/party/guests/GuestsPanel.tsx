import { useCallback, useEffect, useState } from "react";
import { useNotices } from "../../../shared/notices";
import { Button, Card } from "../../../shared/ui";
import { invoke, listen } from "../../../shell/client";
import { SHARE_REQUEST_EVENT, type ShareRequest } from "../../backup";
import { applyPatch, MOBILE_PATCH_EVENT, type GuestJob, type MobileLibraryPatch, type PartyAuditEntry } from "./api";

/** The guests' side of the party: their links and jobs, their share requests and what they did. */
export function GuestsPanel() {
  const { notify, reportError } = useNotices();
  const [jobs, setJobs] = useState<GuestJob[]>([]);
  const [requests, setRequests] = useState<ShareRequest[]>([]);
  const [audit, setAudit] = useState<PartyAuditEntry[]>([]);

  const loadAudit = useCallback(() => invoke("get_party_audit_log_cmd", { limit: 20 }).then(setAudit, reportError), [reportError]);
  useEffect(() => {
    void loadAudit();
    const offPatch = listen<MobileLibraryPatch>(MOBILE_PATCH_EVENT, (patch) => setJobs((all) => applyPatch(all, patch)));
    const offShare = listen<ShareRequest>(SHARE_REQUEST_EVENT, (r) =>
      setRequests((all) => (all.some((x) => x.requestId === r.requestId) ? all : [...all, r])),
    );
    return () => {
      offPatch();
      offShare();
    };
  }, [loadAudit]);

  const settle = (request: ShareRequest, approve: boolean) => {
    setRequests((all) => all.filter((r) => r.requestId !== request.requestId));
    const done = approve
      ? invoke("approve_share_request_cmd", { requestId: request.requestId }).then(() => notify({ kind: "success", title: `Enviando «${request.trackTitle}»` }))
      : invoke("decline_share_request_cmd", { requestId: request.requestId });
    done.catch(reportError);
  };

  return (
    <Card title="Invitados">
      <h4>Enlaces enviados</h4>
      {jobs.length === 0 ? (
        <p>Ningún invitado ha enviado enlaces.</p>
      ) : (
        <ul data-testid="guest-jobs">
          {jobs.map((j) => (
            <li key={j.jobId}>
              {j.label} — {j.done ? "En tu biblioteca" : "Descargando…"}
            </li>
          ))}
        </ul>
      )}
      <h4>Solicitudes de canciones</h4>
      {requests.length === 0 ? (
        <p>Sin solicitudes pendientes.</p>
      ) : (
        <ul data-testid="guest-share-requests">
          {requests.map((r) => (
            <li key={r.requestId}>
              {r.requester} pide «{r.trackTitle}» de {r.trackArtist}{" "}
              <Button onClick={() => settle(r, true)}>Aprobar</Button> <Button onClick={() => settle(r, false)}>Rechazar</Button>
            </li>
          ))}
        </ul>
      )}
      <h4>Actividad</h4>
      <Button onClick={() => void loadAudit()}>Actualizar</Button>
      <ul data-testid="guest-audit">
        {audit.map((e, i) => (
          <li key={`${e.at}-${i}`}>
            {e.action} · {e.remoteAddr}
            {e.trackTitle ? ` · ${e.trackTitle}` : ""}
          </li>
        ))}
      </ul>
    </Card>
  );
}

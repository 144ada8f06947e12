import type { ReactNode } from "react";
import { Button } from "./controls";
import { Dialog } from "./Dialog";

/** Asks before something that cannot be undone; Escape or Cancelar leave it. */
export function ConfirmDialog(props: {
  title: string;
  confirmLabel: string;
  testId: string;
  danger?: boolean;
  busy?: boolean;
  onConfirm(): void;
  onCancel(): void;
  children: ReactNode;
}) {
  return (
    <Dialog
      title={props.title}
      tone={props.danger ? "danger" : "default"}
      size="sm"
      testId={props.testId}
      onClose={props.onCancel}
      footer={
        <>
          <Button onClick={props.onCancel}>Cancelar</Button>
          <Button variant={props.danger ? "danger" : "primary"} busy={props.busy} onClick={props.onConfirm}>
            {props.confirmLabel}
          </Button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}

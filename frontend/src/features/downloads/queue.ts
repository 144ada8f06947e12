// The queue's switches (read from the back-end when the page opens, then what the page sent since),
// and the back-end's notices about ingest.

import { useSyncExternalStore } from "react";
import { invoke, listen } from "../../shell/client";
import type { IngestQueueState, UserNotice } from "../ingest";

export const USER_NOTICE_EVENT = "vornix-user-notice";
const MAX_NOTICES = 20;

type QueueState = IngestQueueState;

type Listener = () => void;

function createStore<T>(initial: T) {
  let value = initial;
  const listeners = new Set<Listener>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const l of [...listeners]) l();
    },
    subscribe(l: Listener) {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
  };
}

const queue = createStore<QueueState>({ paused: false, maxWorkers: 1 });

export const queueControls = {
  /** The back-end's values: after a reload the page shows what the queue really does. */
  async load(): Promise<void> {
    const state = await invoke("get_ingest_queue_state");
    queue.set({ paused: state.paused, maxWorkers: state.maxWorkers });
  },
  async setPaused(paused: boolean): Promise<void> {
    await invoke("set_ingest_paused", { paused });
    queue.set({ ...queue.get(), paused });
  },
  async setMaxWorkers(maxWorkers: number): Promise<void> {
    await invoke("set_ingest_max_workers", { maxWorkers });
    queue.set({ ...queue.get(), maxWorkers });
  },
  /** Tests start from the back-end's start-up values. */
  reset(): void {
    queue.set({ paused: false, maxWorkers: 1 });
  },
};

export function useQueueControls(): QueueState {
  return useSyncExternalStore(queue.subscribe, queue.get);
}

export interface HeldNotice extends UserNotice {
  id: number;
}

const notices = createStore<HeldNotice[]>([]);
let nextNotice = 1;
let stopNotices: (() => void) | null = null;

/** Starts keeping the back-end's notices; `onNotice` also sees each one as it comes. */
export function watchUserNotices(onNotice: (n: UserNotice) => void): () => void {
  const stop = listen<UserNotice>(USER_NOTICE_EVENT, (n) => {
    if (!n || typeof n.message !== "string") return;
    notices.set([{ ...n, id: nextNotice++ }, ...notices.get()].slice(0, MAX_NOTICES));
    onNotice(n);
  });
  stopNotices = stop;
  return stop;
}

export function useUserNotices(): HeldNotice[] {
  return useSyncExternalStore(notices.subscribe, notices.get);
}

export function resetUserNotices(): void {
  stopNotices?.();
  stopNotices = null;
  notices.set([]);
}

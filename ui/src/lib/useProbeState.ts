// The probe state as the setup form knows it: read at mount and after every
// "done", with phases from the progress event in between. Reads may overlap
// and their answers arrive in any order, so an answer older than the newest
// one applied is dropped: a late first answer would put back a stale verdict.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "./bridge";
import { useMounted } from "./hooks";
import { IDLE, parsePhase, parseProbeState, verdictFor, type ProbeState, type ProbeVerdict } from "./probe";

export interface ProbeStateApi {
  state: ProbeState;
  onPhase: (payload: unknown) => void;
  verdictFor: (modelId: string | null) => ProbeVerdict | null;
}

export function useProbeState(desktop: boolean): ProbeStateApi {
  const [state, setState] = useState<ProbeState>(IDLE);
  const mounted = useMounted();
  const issued = useRef(0);
  const applied = useRef(0);

  const read = () => {
    const ticket = ++issued.current;
    commands.probeState().then(
      (answer) => {
        const next = parseProbeState(answer);
        if (!mounted.current || next === null || ticket < applied.current) return;
        applied.current = ticket;
        setState(next);
      },
      () => {},
    );
  };

  useEffect(() => {
    if (desktop) read();
  }, []);

  const onPhase = (payload: unknown) => {
    const phase = parsePhase(payload);
    if (phase === null) return;
    setState((s) => ({ ...s, phase }));
    if (phase.phase === "done") read();
  };

  return { state, onPhase, verdictFor: (id) => verdictFor(state, id) };
}

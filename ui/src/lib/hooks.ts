// Guards for asynchronous work: an answer or timer acts only while its
// component is mounted and only if it is the newest of its kind.
import { useEffect, useRef } from "preact/hooks";

/** A ref that is true from mount to unmount. */
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * Issues tickets for one kind of request: `next()` starts a newer request and
 * returns a check that stays true only while that request is the newest and
 * the component is mounted.
 */
export function useLatest(): { next: () => () => boolean } {
  const mounted = useMounted();
  const counter = useRef(0);
  const api = useRef({
    next: () => {
      const ticket = ++counter.current;
      return () => mounted.current && ticket === counter.current;
    },
  });
  return api.current;
}

/** Timers that are all cancelled when the component goes. */
export function useTimers(): { set: (fn: () => void, ms: number) => void } {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(
    () => () => {
      for (const id of timers.current) clearTimeout(id);
      timers.current.clear();
    },
    [],
  );
  const api = useRef({
    set: (fn: () => void, ms: number) => {
      const id = setTimeout(() => {
        timers.current.delete(id);
        fn();
      }, ms);
      timers.current.add(id);
    },
  });
  return api.current;
}

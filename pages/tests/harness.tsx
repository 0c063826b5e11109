// A fake native core for page tests: records every command, answers from a
// table and delivers events the way the shell does.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { App } from '../src/App';
import { createBridge, type Transport } from '../src/bridge';
import type { Snapshot } from '../src/types';
import { snapshot as baseSnapshot } from './fixtures';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeCore implements Transport {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  log: string[] = [];
  answers: Record<string, Answer> = {};
  private handlers = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public state: Snapshot = baseSnapshot()) {
    this.answers.get_state = () => structuredClone(this.state);
  }

  invoke(name: string, args?: object): Promise<unknown> {
    const record = { ...(args ?? {}) } as Record<string, unknown>;
    this.calls.push({ name, args: record });
    this.log.push(`invoke ${name}`);
    const answer = this.answers[name];
    try {
      return Promise.resolve(answer ? answer(record) : null);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(name: string, handler: (payload: unknown) => void): () => void {
    this.log.push(`listen ${name}`);
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  listenerCount(): number {
    return [...this.handlers.values()].reduce((sum, set) => sum + set.size, 0);
  }

  async emit(name: string, payload: unknown): Promise<void> {
    await act(() => {
      for (const handler of [...(this.handlers.get(name) ?? [])]) handler(structuredClone(payload));
    });
    await settle();
  }

  called(name: string) {
    return this.calls.filter((call) => call.name === name);
  }
}

/** Lets pending promise chains and renders finish (works with fake timers too). */
export async function settle(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(() => Promise.resolve());
}

export interface Mounted {
  root: HTMLElement;
  unmount(): void;
}

export async function mount(core: FakeCore, options: { overlay?: boolean; language?: string } = {}): Promise<Mounted> {
  const root = document.createElement('div');
  document.body.append(root);
  await act(() => {
    render(
      <App bridge={createBridge(core, false)} overlay={options.overlay ?? false} browserLanguage={options.language ?? 'en-US'} />,
      root,
    );
  });
  await settle();
  return {
    root,
    unmount() {
      render(null, root);
      root.remove();
    },
  };
}

function nameOf(element: Element): string {
  return (element.getAttribute('aria-label') ?? element.textContent ?? '').trim();
}

export function buttons(root: ParentNode): HTMLButtonElement[] {
  return [...root.querySelectorAll('button')];
}

export function button(root: ParentNode, name: string): HTMLButtonElement {
  const found = buttons(root).find((b) => nameOf(b) === name);
  if (!found) throw new Error(`No button "${name}" among: ${buttons(root).map(nameOf).join(' | ')}`);
  return found;
}

export function hasButton(root: ParentNode, name: string): boolean {
  return buttons(root).some((b) => nameOf(b) === name);
}

export function text(root: HTMLElement): string {
  return root.textContent ?? '';
}

export async function click(element: HTMLElement): Promise<void> {
  await act(() => element.click());
  await settle();
}

export async function dispatch(target: EventTarget, event: Event): Promise<void> {
  await act(() => {
    target.dispatchEvent(event);
  });
  await settle();
}

export async function choose(select: HTMLSelectElement, value: string): Promise<void> {
  await act(() => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}

/** Types a whole new value into a text field, as one input event. */
export async function fill(field: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  await act(() => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

export function connected(extra: Partial<Snapshot> = {}): Snapshot {
  return baseSnapshot({
    account: {
      connected: true,
      connecting: false,
      quota: { plan: 'free', dictation_remaining_seconds: 3240, total_included_seconds: 3600, dictation_available: true },
      error: null,
    },
    ...extra,
  });
}

// What the host's page offers every plugin and the simulated DOM lacks.
import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => cleanup());

if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}
if (!window.ResizeObserver) {
  window.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

// Icons are files the host serves; the simulated DOM has nowhere to fetch
// them from, and a failed fetch would only update the icon after a test.
vi.mock('react-inlinesvg', () => ({
  default: ({ title }: { title?: string }) => (title ? title : null),
}));

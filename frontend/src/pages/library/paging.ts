import type { PagedList } from '../../api/types';

export interface PageNumbers {
  page: number;
  pages: number;
  previous: number | null;
  next: number | null;
}

// Paging is offered only when the total does not fit one page.
export function pageNumbers(list: Pick<PagedList<unknown>, 'offset' | 'limit' | 'total'>): PageNumbers | null {
  const limit = list.limit > 0 ? list.limit : 30;
  if (list.total <= 30) return null;
  return {
    page: Math.floor(list.offset / limit) + 1,
    pages: Math.ceil(list.total / limit),
    previous: list.offset === 0 ? null : Math.max(0, list.offset - limit),
    next: list.offset + limit >= list.total ? null : list.offset + limit,
  };
}

// The back end's records as they arrive: snake_case fields, enumeration values
// as snake_case texts. Only the fields the page reads are typed.

export type ErrorCategory =
  | 'invalid_input'
  | 'permission'
  | 'unsupported'
  | 'corrupt_data'
  | 'io'
  | 'storage'
  | 'network'
  | 'cancelled'
  | 'internal';

export interface EvidenceLocator {
  type: string;
  line?: number;
  [member: string]: unknown;
}

export interface EvidenceRef {
  session_observation_id: string;
  source_artifact_id: string;
  source_artifact_hash: string;
  locator: EvidenceLocator;
}

export interface StructuredError {
  code: string;
  component: string;
  category: ErrorCategory;
  severity: 'warning' | 'error' | 'fatal';
  message: string;
  retryable: boolean;
  details: Record<string, unknown>;
  evidence: EvidenceRef | null;
}

export type RunStatus =
  | 'queued'
  | 'running'
  | 'succeeded'
  | 'partially_succeeded'
  | 'failed'
  | 'cancelling'
  | 'cancelled';

export interface ProcessingProgress {
  completed_units: number | null;
  total_units: number | null;
  phase: string | null;
}

export interface ProcessingCounts {
  succeeded: number;
  failed: number;
  skipped: number;
  duplicates: number;
  unknown: number;
  missing_attachments: number;
}

export interface ProcessingRun {
  processing_run_id: string;
  kind: string;
  status: RunStatus;
  progress: ProcessingProgress;
  counts: ProcessingCounts;
  started_at: number | null;
  finished_at: number | null;
  external_data_transfers: unknown[];
  errors: StructuredError[];
}

export interface StartupScanResult {
  index_rebuilt: boolean;
  run: ProcessingRun | null;
}

export type CancelRunOutcome = 'requested' | 'already_requested' | 'already_finished' | 'not_found';

export interface PagedList<T> {
  items: T[];
  offset: number;
  limit: number;
  total: number;
}

export interface SessionSummary {
  session_id: string;
  title: string | null;
  working_directory: string | null;
  source_product_id: string | null;
  source_product_name: string | null;
  created_at: number | null;
  updated_at: number | null;
  message_count?: number | null;
  attachment_count: number | null;
  is_favorite: boolean;
}

export interface WorkingDirectoryCount {
  working_directory: string;
  session_count: number;
}

export interface RecentAgent {
  product_id: string;
  product_name: string;
  session_count: number;
  last_active_at: number | null;
}

export interface RecentDirectory {
  working_directory: string;
  session_count: number;
  last_active_at: number | null;
}

export interface SidebarRecentFilters {
  agents: RecentAgent[];
  directories: RecentDirectory[];
}

export type MessageRole = 'user' | 'assistant' | 'system' | 'tool' | 'unknown';

export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'quoted_content'; text: string }
  | { type: 'file_reference'; attachment_id: string }
  | { type: 'image_reference'; attachment_id: string }
  | { type: 'tool_call'; name: string; arguments: unknown; tool_call_id?: string | null }
  | { type: 'tool_result'; result: unknown; tool_call_id?: string | null }
  | { type: 'unknown'; source_type?: string | null; value: unknown };

export interface Message {
  message_id: string;
  role: MessageRole | string;
  branch_id: string | null;
  sequence?: number;
  created_at: number | null;
  content: ContentPart[];
  evidence: EvidenceRef[];
}

export type ParseStatus = 'complete' | 'partial' | 'changing' | 'unsupported_version' | 'corrupt';

export interface SessionObservation {
  session_observation_id: string;
  parse_status: ParseStatus;
  adapter_id: string;
  adapter_version: string;
  rule_version: string;
  messages: Message[];
}

export interface Session {
  session_id: string;
  title: string | null;
  working_directory: string | null;
  created_at: number | null;
  updated_at: number | null;
  source_product: { product_id: string | null; display_name: string | null } | null;
}

export interface SessionView {
  session: Session;
  observation: SessionObservation;
}

export interface SearchHit {
  session_id: string;
  message_id: string;
  role: MessageRole | string;
  body: string;
  question: string | null;
  created_at: number | null;
  session_title: string | null;
  working_directory: string | null;
  source_product_id: string | null;
  source_product_name: string | null;
}

export type UiLanguage = 'system' | 'zh-CN' | 'en';
export type UiTheme = 'system' | 'light' | 'dark';
export type SidebarRecentMode = 'none' | 'agents' | 'agents_and_directories' | 'directories';

export interface UiPreferences {
  language: UiLanguage;
  theme: UiTheme;
  display_fields: string[];
  sidebar_recent_mode: SidebarRecentMode;
  sidebar_recent_limit: number;
}

export type ExportScope = 'full_conversation' | 'question_answer_pairs' | 'personal_only';

export type DisplayField = 'user' | 'assistant' | 'tool_call' | 'tool_result' | 'system' | 'evidence' | 'unknown';

export interface SessionExportQuery {
  session_id: string;
  scope: ExportScope;
  message_id: string | null;
  display_fields?: string[];
}

export interface SessionExportResult {
  markdown: string;
  [member: string]: unknown;
}

export interface SessionWordExportResult {
  bytes: number[];
  [member: string]: unknown;
}

export type BatchExportFormat = 'markdown' | 'word';
export type ConflictPolicy = 'keep_both' | 'skip' | 'overwrite';

export interface BatchExportFilter {
  source_product_id: string | null;
  updated_after: number | null;
  updated_before: number | null;
  scope: ExportScope;
  format: BatchExportFormat;
  display_fields: string[];
}

export interface BatchExportRequest {
  filter: BatchExportFilter;
  output_directory: string;
  conflict_policy: ConflictPolicy;
}

export interface BatchExportPreview {
  session_count: number;
  file_count: number;
  estimated_bytes: number;
  indexed_sessions: number;
  on_demand_sessions: number;
}

export interface BatchExportTask {
  task_id: string;
  status: RunStatus;
  filter?: BatchExportFilter | null;
  output_directory: string;
  completed_files: number;
  total_files: number;
  succeeded: number;
  skipped: number;
  failed: number;
  written_bytes: number;
  errors: StructuredError[];
}

export type UpdaterPhase = 'idle' | 'checking' | 'available' | 'downloading' | 'downloaded' | 'installing';

export interface UpdaterStatus {
  current_version: string;
  installation_method: 'built_in' | 'website' | 'unavailable';
  phase: UpdaterPhase;
  checked_at_ms: number | null;
  up_to_date: boolean;
  update: { version: string; notes: string | null; notes_zh: string | null; size: number | null } | null;
  download_progress: { downloaded_bytes: number; total_bytes: number | null } | null;
  error_code: string | null;
}
